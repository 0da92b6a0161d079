/*
 * Runs the ssh control folder and docker search code against real temporary folders, with real
 * modes, links and owners. The folder tests call prepare_control_dir on a data directory and then
 * look at the disk, because a refusal must leave what it found untouched as well as return
 * nothing. The docker tests build the candidate list from a login PATH, a process PATH and a home
 * folder, then pass it to find_docker. The last test publishes a value held for the whole process,
 * so it needs a program in which nothing was published before it.
 */
#include "remote/ssh.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A data directory whose "ssh" folder path has exactly `bytes` bytes.
fs::path data_dir_of_length(const TempDir& root, std::size_t bytes) {
  // For a root of 11 bytes and a target of 45, base is 12 and name is 29: 11 + 1 + 29 + 4 = 45.
  // The sizes are unsigned, so `bytes` must be at least base + 4.
  std::size_t base = root.path().string().size() + 1;  // the root and "/"
  std::size_t name = bytes - base - 4;                  // "/ssh"
  return root.path() / std::string(name, 'd');
}

TEST(SshControlFolder, LengthLimitOf45Bytes) {
  TempDir root;
  // A root of 30 bytes still leaves a name of 10 bytes for the target of 45.
  if (root.path().string().size() > 30) GTEST_SKIP() << "the temporary folder's path is too long";
  fs::path fits = data_dir_of_length(root, 45);
  // The data directory does not exist yet, so this call has to create it along with "ssh".
  auto made = prepare_control_dir(fits);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->string().size(), 45u);
  EXPECT_TRUE(is_private_folder(*made));

  fs::path too_long = data_dir_of_length(root, 46);
  EXPECT_EQ(prepare_control_dir(too_long), std::nullopt);
  // The length has to be checked before anything is created.
  EXPECT_FALSE(fs::exists(too_long / "ssh"));
}

TEST(SshControlFolder, OnlyARealFolderOfOursWithMode0700IsUsed) {
  TempDir root;
  // A folder of ours that came with another mode is made private.
  fs::create_directory(root / "ssh");
  ::chmod((root / "ssh").c_str(), 0755);
  EXPECT_EQ(prepare_control_dir(root.path()), root.path() / "ssh");
  struct stat st {};
  ASSERT_EQ(::stat((root / "ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link to a folder elsewhere is neither used nor changed.
  TempDir other;
  TempDir linked;
  ::chmod(other.path().c_str(), 0755);
  fs::create_directory_symlink(other.path(), linked / "ssh");
  EXPECT_EQ(prepare_control_dir(linked.path()), std::nullopt);
  // chmod follows links, so a mode still at 0755 shows that nothing was changed through the link.
  ASSERT_EQ(::stat(other.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A file in the folder's place.
  TempDir with_file;
  write_file(with_file / "ssh", "");
  EXPECT_EQ(prepare_control_dir(with_file.path()), std::nullopt);
}

TEST(SshControlFolder, TheCheckRefusesOtherModesAndOwners) {
  TempDir root;
  fs::path dir = root / "d";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0700);
  EXPECT_TRUE(is_private_folder(dir));
  ::chmod(dir.c_str(), 0755);
  EXPECT_FALSE(is_private_folder(dir));
  ::chmod(dir.c_str(), 0700);
  // The target is back at 0700, so the link is refused for being a link and not for its mode.
  fs::create_directory_symlink(dir, root / "link");
  EXPECT_FALSE(is_private_folder(root / "link"));

  // The skip leaves the test here; the checks above have already run for every user.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  TempDir foreign;
  fs::create_directory(foreign / "ssh");
  ASSERT_EQ(::chown((foreign / "ssh").c_str(), 65534, 65534), 0);
  ::chmod((foreign / "ssh").c_str(), 0755);
  EXPECT_FALSE(is_private_folder(foreign / "ssh"));
  EXPECT_EQ(prepare_control_dir(foreign.path()), std::nullopt);
  struct stat st {};
  // Root may change the mode of any folder, so 0755 here means the refusal came before any chmod.
  ASSERT_EQ(::stat((foreign / "ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "another user's folder is left as it is";
}

// Runs `fn` with the current folder set to `dir`.
template <class F>
auto in_folder(const fs::path& dir, F fn) {
  // The current folder belongs to the whole process, so it is put back before the result is handed
  // on. `fn` must return a value.
  fs::path before = fs::current_path();
  fs::current_path(dir);
  auto result = fn();
  fs::current_path(before);
  return result;
}

TEST(DockerProgram, SearchOrderAndWhatCounts) {
  TempDir root;
  for (const char* name : {"login", "process", "usrlocal", "dir-named", "broken", "cwd"}) fs::create_directory(root / name);
  write_file(root / "login" / "docker", "");
  write_file(root / "process" / "docker", "");
  write_file(root / "cwd" / "docker", "");
  fs::create_directory(root / "dir-named" / "docker");
  // "nowhere" is never created, which leaves the link dangling.
  fs::create_symlink(root / "nowhere", root / "broken" / "docker");
  fs::create_directories(root / "home" / ".orbstack" / "bin");
  write_file(root / "home" / ".orbstack" / "bin" / "docker", "");
  std::string s = root.path().string();

  // The login shell's PATH comes first.
  EXPECT_EQ(find_docker(docker_candidate_dirs(s + "/login", s + "/process", std::nullopt)), s + "/login/docker");
  // A folder or a broken link named "docker" does not count.
  EXPECT_EQ(find_docker(docker_candidate_dirs(s + "/dir-named:" + s + "/broken", s + "/process", std::nullopt)),
            s + "/process/docker");
  // Then the home folder's tool folders.
  EXPECT_EQ(find_docker(docker_candidate_dirs(std::nullopt, s + "/usrlocal", root / "home")),
            s + "/home/.orbstack/bin/docker");

  // Empty and relative entries name the current folder, which is never searched.
  auto from_cwd = [&](std::string login_path) {
    return in_folder(root / "cwd", [&] { return find_docker(docker_candidate_dirs(login_path, ":.:cwd", "")); });
  };
  for (const std::string& path : {std::string(""), std::string(":"), std::string("."), std::string("./")}) {
    std::string found = from_cwd(path);
    // The machine may have its own docker in a fixed folder, so an absolute path outside the
    // temporary root passes, as does the bare name. A path below the root would mean the current
    // folder was searched.
    bool elsewhere = found == "docker" || (fs::path(found).is_absolute() && !found.starts_with(s));
    EXPECT_TRUE(elsewhere) << "PATH '" << path << "' found " << found;
  }
}

TEST(DockerProgram, FixedFoldersLast) {
  auto dirs = docker_candidate_dirs("/a:/b", "/c", fs::path("/h"));
  std::vector<fs::path> expected{"/a", "/b", "/c", "/h/.docker/bin", "/h/.orbstack/bin", "/usr/local/bin",
                                 "/opt/homebrew/bin", "/Applications/Docker.app/Contents/Resources/bin",
                                 "/Applications/OrbStack.app/Contents/MacOS/xbin"};
  // The whole list is compared, so an extra, missing or reordered folder fails the test.
  EXPECT_EQ(dirs, expected);
}

TEST(RemotePrograms, TheProcessWideCopyIsSetOnce) {
  EXPECT_EQ(remote_programs(), std::nullopt);
  Ssh first;
  first.docker_program = "/first/docker";
  Ssh second;
  second.docker_program = "/second/docker";
  EXPECT_TRUE(publish_remote_programs(first));
  EXPECT_FALSE(publish_remote_programs(second));
  // The refused second call must also leave the first value in place.
  EXPECT_EQ(remote_programs(), first);
}

}  // namespace
}  // namespace velmo
