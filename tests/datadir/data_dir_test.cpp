// Finding the data directory, the per-user fallback in the temporary folder, and move_aside.
#include "datadir/data_dir.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using velmo::testing::ScopedEnv;
using velmo::testing::TempDir;
using velmo::testing::write_file;

TEST(DataDir, HomeFromEnvironment) {
  {
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(home_dir_from_env(), fs::path("/home/someone"));
  }
  {
    ScopedEnv home("HOME", "");
    EXPECT_EQ(home_dir_from_env(), std::nullopt);
  }
  {
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(home_dir_from_env(), std::nullopt);
  }
}

TEST(DataDir, ResolveFollowsTheOverrideThenTheHomeFolder) {
  fs::path cwd = fs::current_path();
  std::optional<fs::path> home = fs::path("/home/u");
  EXPECT_EQ(resolve_data_dir("/data//x/../v", home), fs::path("/data//x/../v"));  // used as built
  EXPECT_EQ(resolve_data_dir("rel/v", home), cwd / "rel/v");
  EXPECT_EQ(resolve_data_dir("", home), fs::path("/home/u/.velmo"));
  EXPECT_EQ(resolve_data_dir(std::nullopt, home), fs::path("/home/u/.velmo"));
  EXPECT_EQ(resolve_data_dir("", std::nullopt), std::nullopt);
  EXPECT_EQ(resolve_data_dir("/abs", std::nullopt), fs::path("/abs"));
}

// A relative override with the current folder gone gives nothing (checked in a child process,
// since it changes the current folder).
TEST(DataDir, RelativeOverrideWithoutCurrentFolderGivesNothing) {
  TempDir dir;
  fs::path gone = dir / "gone";
  fs::create_directory(gone);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::chdir(gone.c_str()) != 0 || ::rmdir(gone.c_str()) != 0) ::_exit(2);
    ::_exit(resolve_data_dir("rel", fs::path("/home/u")) == std::nullopt ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The folders the program keeps in the shared temporary folder.
class PrivateTempFolder : public ::testing::Test {
 protected:
  // The entries of the temporary folder whose names start with `prefix`.
  std::vector<fs::path> made(const std::string& prefix) const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(tmp()))
      if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
    return found;
  }
  fs::path tmp() const { return m_dir / "tmp"; }

  TempDir m_dir;
  ScopedEnv m_env{"TMPDIR", tmp().c_str()};
};

TEST_F(PrivateTempFolder, IsMadeFreshWithItsParentsPrivateAndKeptForTheProcess) {
  mode_t old_mask = ::umask(0077 | 0200);  // even a mask that takes the owner's write bit away
  auto first = temp_data_dir();
  ::umask(old_mask);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->parent_path(), tmp());
  EXPECT_THAT(first->filename().string(), ::testing::MatchesRegex(R"(\.velmo-[A-Za-z0-9]{6})"));
  struct stat st {};
  ASSERT_EQ(::lstat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(temp_data_dir(), first);

  auto files = private_temp_folder("velmo-files");
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(private_temp_folder("velmo-files"), files);
  EXPECT_NE(files, private_temp_folder("velmo-shots"));

  // One that a cleaner of old temporary files removed is made again.
  fs::remove(*files);
  auto again = private_temp_folder("velmo-files");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(fs::is_directory(*again));
}

// Whatever another user put at the names the program uses in the temporary folder, a link, a
// folder of theirs or a file, is not taken: the program's folders have names no one can guess.
TEST_F(PrivateTempFolder, NamesTakenFirstByOthersAreLeftAlone) {
  fs::create_directories(tmp());
  fs::create_directory(m_dir / "theirs");
  fs::create_directory_symlink(m_dir / "theirs", tmp() / "velmo-files");
  fs::create_directory(tmp() / "velmo-shots");
  ::chmod((tmp() / "velmo-shots").c_str(), 0777);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((tmp() / "velmo-shots").c_str(), 65534, 65534), 0);
  }
  write_file(tmp() / ".velmo", "x");

  for (const char* name : {"velmo-files", "velmo-shots"}) {
    SCOPED_TRACE(name);
    auto made = private_temp_folder(name);
    ASSERT_TRUE(made) << made.error();
    EXPECT_NE(*made, tmp() / name);
    EXPECT_TRUE(made->filename().string().starts_with(std::string(name) + "-")) << *made;
    EXPECT_FALSE(fs::is_symlink(*made));
  }
  auto data = temp_data_dir();
  ASSERT_TRUE(data) << data.error();
  EXPECT_TRUE(fs::is_directory(*data));
  EXPECT_TRUE(fs::is_empty(m_dir / "theirs"));
  EXPECT_EQ(made("velmo-files").size(), 2u);
}

// A folder of the program's own that was swapped for something else under it is refused.
TEST_F(PrivateTempFolder, ItsOwnFolderChangedUnderItIsRefused) {
  auto made = private_temp_folder("velmo-files");
  ASSERT_TRUE(made) << made.error();
  ::chmod(made->c_str(), 0755);
  EXPECT_EQ(private_temp_folder("velmo-files").error(), made->string() + ": права 0755 вместо 0700");
  fs::remove(*made);
  fs::create_directory(m_dir / "elsewhere");
  fs::create_directory_symlink(m_dir / "elsewhere", *made);
  EXPECT_EQ(private_temp_folder("velmo-files").error(), made->string() + ": это символьная ссылка, а не папка");
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The data directory ends private; one that others could have filled is refused as found.
TEST(PrepareDataDir, MakesItPrivateOrRefusesAFolderOthersCouldWriteTo) {
  struct Case {
    const char* name;
    std::optional<mode_t> found;  // the folder's mode before; none: not there yet
    std::string refusal;          // empty: accepted, and 0700 afterwards
  } cases[] = {
      {"new, under a mask that lets the group write", std::nullopt, ""},
      {"found readable by all", 0755, ""},
      {"found writable by the group (most often the user's own)", 0775, ""},
      {"found writable by all", 0777, "права 0777: писать в неё могут другие пользователи"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path data = dir / "parent" / "data";
    if (c.found) {
      fs::create_directories(data);
      ASSERT_EQ(::chmod(data.c_str(), *c.found), 0);
    }
    mode_t old_mask = ::umask(002);
    auto prepared = prepare_data_dir(data);
    ::umask(old_mask);
    if (c.refusal.empty()) {
      EXPECT_TRUE(prepared) << prepared.error();
      EXPECT_EQ(mode_of(data), 0700u);
    } else {
      EXPECT_EQ(prepared, fail(data.string() + ": " + c.refusal));
      EXPECT_EQ(mode_of(data), *c.found) << "a refused folder is left as it is";
    }
  }
}

TEST(PrepareDataDir, RefusesAFolderOfAnotherUserWithoutTouchingIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  TempDir dir;
  fs::path data = dir / "data";
  fs::create_directory(data);
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  EXPECT_EQ(prepare_data_dir(data), fail(data.string() + ": владелец — другой пользователь (uid 65534)"));
  EXPECT_EQ(mode_of(data), 0755u);
}

TEST(MoveAside, PicksTheFirstFreeName) {
  TempDir dir;
  for (const char* expected : {"item.moved", "item.moved-2", "item.moved-3"}) {
    write_file(dir / "item", expected);
    move_aside(dir / "item");
    EXPECT_FALSE(fs::exists(dir / "item"));
    EXPECT_EQ(velmo::testing::read_file(dir / expected), expected);
  }
  fs::create_directory(dir / "folder");
  write_file(dir / "folder" / "inside", "x");
  move_aside(dir / "folder");
  EXPECT_TRUE(fs::exists(dir / "folder.moved" / "inside"));
}

TEST(MoveAside, NeverReplacesADanglingLinkAndReportsFailures) {
  TempDir dir;
  fs::create_symlink(dir / "nowhere", dir / "item.moved");
  write_file(dir / "item", "x");
  move_aside(dir / "item");
  EXPECT_TRUE(fs::is_symlink(dir / "item.moved"));
  EXPECT_TRUE(fs::exists(dir / "item.moved-2"));

  ::testing::internal::CaptureStderr();
  move_aside(dir / "missing");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "не удалось переименовать " + (dir / "missing").string() + ": No such file or directory\n");
}

}  // namespace
}  // namespace velmo
