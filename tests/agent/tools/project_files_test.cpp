/*
 * Checks local file access, the read-before-write rule and whole-file writing against real files
 * on disk. Most tests make a fresh temporary folder, build a LocalProjectFiles on it and wait for
 * each operation with await_io or await_write before looking at the disk. The stamp tests carry
 * one FileStamps through a sequence of steps, so the order of remember, change and check is what
 * gives each expected answer. The last test runs the writer in a forked child under a file-size
 * limit and then looks at what the parent still finds in the folder.
 */
#include "agent/tools/project_files.hpp"

#include "agent/tools/file_stamps.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <set>

namespace project_files_test {

namespace fs = std::filesystem;
using velmo::testing::read_file;
using velmo::testing::TempDir;
using velmo::testing::write_file;
using namespace velmo::tools;

// Gives bare names without their folder, as a set, so a comparison does not depend on the order of
// the directory listing and a stray temporary file shows up as an extra name.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// Sets access and modification time alike; flag 0 makes utimensat follow a symlink. A failed
// ASSERT here returns from this helper alone, and the calling test goes on.
void set_modified(const fs::path& path, time_t seconds, long nanoseconds) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(LocalProjectFiles, ResolveAndContainsWorkOnComponents) {
  LocalProjectFiles files("/a/b");
  EXPECT_TRUE(files.is_local());
  EXPECT_EQ(files.resolve("c/../d.txt"), fs::path("/a/b/d.txt"));
  EXPECT_TRUE(files.contains("/a/b"));
  EXPECT_TRUE(files.contains("/a/b/"));
  EXPECT_TRUE(files.contains("/a/b/c/d"));
  // "/a/bc" begins with the text "/a/b" but is a sibling folder, so a plain prefix comparison
  // would give the wrong answer here.
  EXPECT_FALSE(files.contains("/a/bc"));
  EXPECT_FALSE(files.contains("/a"));
  EXPECT_FALSE(files.contains("/x/b"));
}

TEST(LocalProjectFiles, StatAndReadReportTheFileOrTheSystemError) {
  TempDir dir;
  LocalProjectFiles files(dir.path());
  write_file(dir / "f.txt", "hello");
  set_modified(dir / "f.txt", 1700000000, 123456789);
  // The link's own text "f.txt" is five bytes long, just like "hello", so the size cannot show
  // which of the two was examined. The time set on the target above can.
  fs::create_symlink("f.txt", dir / "link");

  auto stat = await_io(files.stat(dir / "link"));
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->size, 5u);
  EXPECT_FALSE(stat->is_dir);
  EXPECT_EQ(stat->modified, (FileTime{1700000000, 123456789}));
  EXPECT_TRUE(await_io(files.stat(dir.path()))->is_dir);
  EXPECT_EQ(await_io(files.read(dir / "link")).value(), "hello");

  // The second path lacks its parent folder as well; both must give the same error code, since the
  // system reports ENOENT for either.
  for (const fs::path& missing : {dir / "none", dir / "none/deeper"}) {
    EXPECT_EQ(await_io(files.stat(missing)).error(), std::errc::no_such_file_or_directory) << missing;
    EXPECT_EQ(await_io(files.read(missing)).error(), std::errc::no_such_file_or_directory) << missing;
  }
  EXPECT_EQ(await_io(files.read(dir.path())).error(), std::errc::is_a_directory);
  // A named pipe without a writer is refused, not waited on.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(await_io(files.read(dir / "pipe")));
}

TEST(FileStamps, WriteNeedsAReadOfTheCurrentVersion) {
  TempDir dir;
  LocalProjectFiles files(dir.path());
  FileStamps stamps;
  const fs::path file = dir / "f.txt";
  write_file(file, "x");

  auto never_read = check_read_before_write(stamps, files, file);
  ASSERT_FALSE(never_read);
  EXPECT_EQ(never_read.error(),
            "сначала прочитайте " + file.string() + " инструментом Read — менять файл, не видя его, нельзя");

  // What the Read tool does: remember the time it saw. Keys match as paths, not as text.
  remember_file_stamp(stamps, dir.path().string() + "//f.txt", await_io(files.stat(file))->modified);
  EXPECT_TRUE(check_read_before_write(stamps, files, file));

  // The content stays "x" and only the time moves, which is enough to make the stamp stale: the
  // check goes by the modification time.
  ASSERT_EQ(std::system(("touch -d '2001-02-03 04:05:06' '" + file.string() + "'").c_str()), 0);
  auto changed = check_read_before_write(stamps, files, file);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), file.string() + " изменился после чтения — прочитайте его снова");

  // A second stamp for the same path replaces the first, so the file may be written again after a
  // new read.
  remember_file_stamp(stamps, file, await_io(files.stat(file))->modified);
  EXPECT_TRUE(check_read_before_write(stamps, files, file));
}

TEST(FileStamps, AStampWithoutTimeMatchesOnlyAStatWithoutTime) {
  TempDir dir;
  LocalProjectFiles files(dir.path());
  FileStamps stamps;
  const fs::path gone = dir / "gone.txt", there = dir / "there.txt";
  write_file(there, "x");

  // A failed stat counts as no time.
  remember_file_stamp(stamps, gone, std::nullopt);
  // The stat of the absent file gives no time and the stamp holds none, so the two agree and a new
  // file may be created there.
  EXPECT_TRUE(check_read_before_write(stamps, files, gone));
  remember_file_stamp(stamps, there, std::nullopt);
  EXPECT_FALSE(check_read_before_write(stamps, files, there));
  // Now the stamp holds a time but the file is absent: a file that was seen and has since vanished
  // counts as changed.
  remember_file_stamp(stamps, gone, FileTime{1, 0});
  EXPECT_FALSE(check_read_before_write(stamps, files, gone));
}

TEST(LocalProjectFilesWrite, CreatesFoldersAndReplacesTheFileWhole) {
  TempDir dir;
  LocalProjectFiles files(dir.path());
  const fs::path file = dir / "new/dir/f.txt";
  ASSERT_TRUE(await_write(files.write(file, "first")));
  EXPECT_EQ(read_file(file), "first");

  // The user's own "f.txt.tmp" is not the writer's temporary file.
  write_file(dir / "new/dir/f.txt.tmp", "mine");
  // Mode 0640 differs from the usual default for new files, so finding it after the second write
  // shows that it was carried over from the replaced file.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(await_write(files.write(file, "second")));
  EXPECT_EQ(read_file(file), "second");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(read_file(dir / "new/dir/f.txt.tmp"), "mine");
  EXPECT_EQ(names_in(dir / "new/dir"), (std::set<std::string>{"f.txt", "f.txt.tmp"}));
}

TEST(LocalProjectFilesWrite, WritesThroughALinkThatStaysALink) {
  TempDir dir;
  LocalProjectFiles files(dir.path());
  fs::create_directory(dir / "real");
  write_file(dir / "real/target.txt", "old");
  fs::create_symlink("real/target.txt", dir / "link.txt");

  // Replacing the path as given would turn the link into a plain file and leave the target old;
  // the two checks below catch each half of that.
  ASSERT_TRUE(await_write(files.write(dir / "link.txt", "new")));
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(read_file(dir / "real/target.txt"), "new");
}

TEST(LocalProjectFilesWrite, NamesWhatFailed) {
  TempDir dir;
  LocalProjectFiles files(dir.path());
  write_file(dir / "plain", "x");
  fs::create_directory(dir / "folder");

  // "plain" is a file, so no folder can be made below it. The message must name the folder that
  // could not be created, not the file to be written.
  auto no_folder = await_write(files.write(dir / "plain/sub/f.txt", "y"));
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().starts_with("не удалось создать папку " + (dir / "plain/sub").string() + ": "))
      << no_folder.error();

  auto over_folder = await_write(files.write(dir / "folder", "y"));
  ASSERT_FALSE(over_folder);
  EXPECT_TRUE(over_folder.error().starts_with("не удалось записать " + (dir / "folder").string() + ": "))
      << over_folder.error();
}

// Waits up to ten seconds for the child's exit; its status, or -1 when it did not end in time.
int wait_for_child(pid_t child) {
  // A pidfd becomes readable when its process ends, which gives the wait a time limit that waitpid
  // lacks. Where the call fails, the code falls through to an ordinary waitpid without a limit.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (pidfd >= 0) {
    struct pollfd ready = {pidfd, POLLIN, 0};
    int polled = ::poll(&ready, 1, 10000);
    ::close(pidfd);
    // Zero means the time ran out, a negative value that poll failed. Either way the child is
    // killed and reaped, so it does not outlive the test.
    if (polled <= 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      // As a wait status, -1 has 0x7f in its low seven bits, so WIFEXITED is false and the
      // caller's assertion fails.
      return -1;
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

TEST(LocalProjectFilesWrite, AWriteCutShortLeavesTheOldContentAndNoTemporaryFile) {
  TempDir dir;
  const fs::path file = dir / "f.txt";
  write_file(file, "old content");

  // The limit and the ignored signal belong to the process that sets them, so a child takes both
  // and the test runner keeps its own settings.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The file-size limit makes the write fail with EFBIG instead of killing the writer.
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {64, 64};
    // The exit code tells the parent what happened: 3 for a limit that could not be set, 1 for a
    // write that claimed success, 2 for an unexpected message, 0 for the expected failure. _exit
    // skips the exit handlers and buffers copied from the test runner.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    auto written = write_whole_file(file, std::string(4096, 'n'));
    if (written) ::_exit(1);
    ::_exit(written.error().starts_with("не удалось записать ") ? 0 : 2);
  }
  int status = wait_for_child(child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(file), "old content");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"f.txt"}));
}

}  // namespace project_files_test
