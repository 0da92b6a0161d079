// A remote project's files over a real ssh client and server on 127.0.0.1: the target is this
// machine, so what the operations did is seen in the test's own folder.
#include "agent/tools/remote_project_files.hpp"

#include "support/loopback_sshd.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace velmo::tools::remote_files_ssh_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::velmo::testing::LoopbackSshd;
using ::velmo::testing::TempDir;

// Only catches a hang.
constexpr auto kHang = 60s;

// Sets only the program and leaves the other settings at their defaults, so no control directory
// is prepared here as it is for the Bash tests.
Ssh plain_client() { return {.ssh_program = ::velmo::testing::test_ssh_program().string()}; }

// The server and the test share one file system: operations go through files(), and their effects
// are checked directly in dir.
class RemoteFilesSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = LoopbackSshd::start();
    ASSERT_TRUE(started) << started.error();
    sshd = std::move(*started);
  }

  // The project is given as "~", with the test's folder as both its resolved path and its home, so
  // the real home of the login is not what these tests work in.
  RemoteProjectFiles files() const {
    return RemoteProjectFiles(plain_client(), {.target = sshd->target(), .path = "~"},
                              {.path = dir.path().string(), .home = dir.path().string(), .system = "Linux"});
  }

  std::unique_ptr<LoopbackSshd> sshd;
  TempDir dir;
};

TEST_F(RemoteFilesSsh, StatAndReadFollowLinksAndTellMissingFilesAndFolders) {
  // The blanks and the apostrophe would break a remote command that did not quote the path
  // properly.
  const fs::path file = dir / "it's a file.txt";
  ::velmo::testing::write_file(file, "hello, target");
  fs::create_directory(dir / "folder");
  fs::create_directory_symlink(dir / "folder", dir / "to-folder");
  fs::create_symlink(dir / "gone", dir / "dangling");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const RemoteProjectFiles remote = files();

  FileStatResult stat = await_io(remote.stat(file));
  ASSERT_TRUE(stat) << stat.error().message();
  EXPECT_FALSE(stat->is_dir);
  EXPECT_EQ(stat->size, 13u);
  // The expected time is whole seconds with a zero fraction, so the local time is cut the same
  // way: a file changed at 1000.7 s must be reported as 1000.
  EXPECT_EQ(stat->modified, (FileTime{static_cast<std::uint64_t>(st.st_mtim.tv_sec), 0}));

  struct Case {
    fs::path path;
    std::optional<bool> is_dir;  // none: not found
  };
  // Links are followed: one to a folder counts as a folder, and one whose target is gone is not
  // found, just like a name that never existed.
  for (const Case& c : std::vector<Case>{{dir / "to-folder", true}, {dir / "dangling", std::nullopt},
                                         {dir / "missing", std::nullopt}, {dir.path(), true}}) {
    SCOPED_TRACE(c.path);
    FileStatResult result = await_io(remote.stat(c.path));
    if (!c.is_dir) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->is_dir, *c.is_dir);
  }

  EXPECT_EQ(await_io(remote.read(file)), "hello, target");
  FileBytesResult missing = await_io(remote.read(dir / "missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  FileBytesResult folder = await_io(remote.read(dir / "folder"));
  ASSERT_FALSE(folder);
  // A folder must be told apart from a missing file, so the two errors are checked separately.
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);
}

TEST_F(RemoteFilesSsh, WritesMakeFoldersKeepModesAndLinksAndTakeEveryByte) {
  const RemoteProjectFiles remote = files();
  std::string binary;
  // 31 is odd, so each run of 256 steps goes through all 256 byte values (0, 31, 62, ...), zero
  // bytes and line feeds included.
  for (int i = 0; i < 300000; ++i) binary += static_cast<char>((i * 31) % 256);
  // Neither x nor x/y exists yet; the write has to make both.
  ASSERT_TRUE(await_write(remote.write(dir / "x/y/z.bin", binary)));
  EXPECT_EQ(::velmo::testing::read_file(dir / "x/y/z.bin"), binary);

  // With no bytes to send, the file must still come into being.
  ASSERT_TRUE(await_write(remote.write(dir / "empty.txt", "")));
  EXPECT_TRUE(fs::is_regular_file(dir / "empty.txt"));
  EXPECT_EQ(fs::file_size(dir / "empty.txt"), 0u);

  // A shorter text over a longer one leaves nothing of the old behind.
  ::velmo::testing::write_file(dir / "run.sh", "#!/bin/sh\necho a long old script\n");
  ::chmod((dir / "run.sh").c_str(), 0755);
  ASSERT_TRUE(await_write(remote.write(dir / "run.sh", "#!/bin/sh\n")));
  EXPECT_EQ(::velmo::testing::read_file(dir / "run.sh"), "#!/bin/sh\n");
  // The script was made executable above, and a write that puts a new file in place of the old one
  // must carry that mode over.
  EXPECT_EQ(fs::status(dir / "run.sh").permissions() & fs::perms::all, static_cast<fs::perms>(0755));

  ::velmo::testing::write_file(dir / "real.txt", "old");
  fs::create_symlink("real.txt", dir / "link.txt");
  // The text must reach the file behind the link. Renaming a new file onto the link's own path
  // would replace the link and leave real.txt old.
  ASSERT_TRUE(await_write(remote.write(dir / "link.txt", "new")));
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(::velmo::testing::read_file(dir / "real.txt"), "new");

  // A folder where the file should be.
  fs::create_directory(dir / "taken");
  Status refused = await_write(remote.write(dir / "taken", "x"));
  ASSERT_FALSE(refused);
  // Only the start is compared, because the rest is the detail that follows the fixed wording.
  EXPECT_TRUE(refused.error().starts_with("не удалось записать " + (dir / "taken").string() + " на сервере: "))
      << refused.error();

  // No new file of the writes is left behind.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".velmo-write")) << entry.path();
}

// Looks in the folder itself, not below it. A folder that cannot be opened gives an empty walk and
// so false, without an exception.
bool has_new_file(const fs::path& folder) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error))
    if (entry.path().filename().string().starts_with(".velmo-write")) return true;
  return false;
}

TEST_F(RemoteFilesSsh, AWriteCutOffOnTheWayLeavesTheOldContent) {
  const fs::path target = dir / "big.bin";
  ::velmo::testing::write_file(target, "the old content");
  // 64 MiB keeps the transfer going long enough for the polling below to catch the new file before
  // the write is complete.
  const std::string bytes(std::size_t{64} << 20, 'n');

  std::stop_source stop;
  Status written;
  // The thread alone sets written, and the test reads it only after join, so it needs no lock.
  std::thread writer([&] { written = remote_write_file(plain_client(), sshd->target(), target.string(), bytes,
                                                       stop.get_token()); });
  // One deadline serves both waits: the wait for the new file to vanish has whatever the wait for
  // it to appear left of the 60 s.
  const auto give_up = std::chrono::steady_clock::now() + kHang;
  while (!has_new_file(dir.path()) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(has_new_file(dir.path())) << "the write's new file never showed";
  stop.request_stop();  // the client is killed: the target sees its input end early
  writer.join();
  EXPECT_EQ(written, fail("cancelled"));

  while (has_new_file(dir.path()) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(has_new_file(dir.path())) << "the new file stayed";
  // The bytes went to a separate new file, so a write cut short must not have touched the target.
  EXPECT_EQ(::velmo::testing::read_file(target), "the old content");
}

}  // namespace velmo::tools::remote_files_ssh_test
