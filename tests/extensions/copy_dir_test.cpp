/*
 * Copies a small plugin-like tree with copy_dir_all and checks what arrives, what stays behind and
 * how a refusal is told. make_tree builds the same source for the copying and limit tests, and the
 * helpers look at the result without following links, so a link that was copied by mistake cannot
 * pass for an absent one. Two kinds of failure are kept apart: a limit that is exceeded sets
 * too_big with no text, while a system error gives the path and the system's message.
 */
#include "extensions/copy_dir.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace copy_dir_test {
namespace {

namespace fs = std::filesystem;
using namespace velmo;
using velmo::testing::read_file;
using velmo::testing::TempDir;
using velmo::testing::write_file;

// Permission bits of the entry itself, a link not followed. A missing entry gives 0, so it fails
// the comparison with a real mode instead of ending the test.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// fs::exists would follow a link and call a dangling one absent, which would hide a link that was
// copied.
bool exists_no_follow(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// A plugin-like tree with everything the copy must leave behind: ".git" (a folder and a file),
// links to a file inside and a folder outside, a pipe and a socket.
void make_tree(const TempDir& dir) {
  const fs::path src = dir / "src";
  write_file(src / "plugin.json", R"({"name": "p"})");
  write_file(src / "bin/run.sh", "#!/bin/sh\necho hi\n");
  ::chmod((src / "bin/run.sh").c_str(), 0750);
  write_file(src / "secret.txt", "s");
  ::chmod((src / "secret.txt").c_str(), 0600);
  write_file(src / "deep/a/b/c.md", std::string(200000, 'x'));
  fs::create_directories(src / "empty");
  write_file(src / ".git/HEAD", "ref: refs/heads/main\n");
  write_file(src / "sub/.git", "gitdir: ../.git/modules/sub\n");
  write_file(dir / "outside/private.txt", "private");
  fs::create_symlink(dir / "outside", src / "out-link");
  fs::create_symlink("plugin.json", src / "file-link");
  ::mkfifo((src / "pipe").c_str(), 0644);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (src / "sock").string();
  // A Unix socket's path has a small fixed size. When the temporary folder's path is too long for
  // it, nothing is bound and the tree simply has no "sock" entry; once bound, the entry stays on
  // disk after the close.
  if (socket_path.size() < sizeof address.sun_path) {
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ::close(sock);
}

TEST(CopyDirAll, CopiesFoldersAndFilesWithModesAndLeavesTheRest) {
  TempDir dir;
  make_tree(dir);
  // Neither "made" nor "parents" exists yet: the copy has to create the target's parents too.
  const fs::path to = dir / "made/parents/copy";
  ASSERT_TRUE(copy_dir_all(dir / "src", to).has_value());

  EXPECT_EQ(read_file(to / "plugin.json"), R"({"name": "p"})");
  EXPECT_EQ(read_file(to / "bin/run.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(mode_of(to / "bin/run.sh"), 0750u);
  EXPECT_EQ(mode_of(to / "secret.txt"), 0600u);
  EXPECT_EQ(read_file(to / "deep/a/b/c.md").size(), 200000u);
  EXPECT_TRUE(fs::is_directory(to / "empty"));
  for (const char* left : {".git", "sub/.git", "out-link", "file-link", "pipe", "sock"}) {
    EXPECT_FALSE(exists_no_follow(to / left)) << left;
  }
}

TEST(CopyDirAll, KeepsGitWhenAsked) {
  TempDir dir;
  make_tree(dir);
  ASSERT_TRUE(copy_dir_all(dir / "src", dir / "copy", {.keep_git = true}).has_value());
  EXPECT_EQ(read_file(dir / "copy/.git/HEAD"), "ref: refs/heads/main\n");
  EXPECT_EQ(read_file(dir / "copy/sub/.git"), "gitdir: ../.git/modules/sub\n");
  // keep_git lifts the rule for ".git" alone; links are still left out.
  EXPECT_FALSE(exists_no_follow(dir / "copy/out-link"));
}

TEST(CopyDirAll, LimitsCountTheTakenFilesBeforeCopying) {
  // Taken: plugin.json (13 bytes), bin/run.sh (18), secret.txt (1), deep/a/b/c.md (200000);
  // ".git" and the outside folder behind the link are not counted.
  constexpr std::uintmax_t kBytes = 13 + 18 + 1 + 200000;
  struct Case {
    CopyDirOptions options;
    bool too_big;
  };
  // Both limits are inclusive: 4 files pass with a limit of 4 and fail with 3, and 200032 bytes
  // pass where 200031 fail. With keep_git, ".git/HEAD" and "sub/.git" count as well, which makes 6
  // files against a limit of 4. Exceeding one limit is enough, as the last case shows.
  const Case cases[] = {
      {{.max_files = 4}, false},
      {{.max_files = 3}, true},
      {{.max_bytes = kBytes}, false},
      {{.max_bytes = kBytes - 1}, true},
      {{.keep_git = true, .max_files = 4}, true},
      {{.max_files = 4, .max_bytes = 10}, true},
  };
  for (const Case& c : cases) {
    // A new tree for each case, so a copy made by an earlier one cannot be mistaken for this one's
    // result.
    TempDir dir;
    make_tree(dir);
    auto copied = copy_dir_all(dir / "src", dir / "copy", c.options);
    SCOPED_TRACE(::testing::Message() << c.options.max_files << " files, " << c.options.max_bytes << " bytes");
    EXPECT_EQ(!copied.has_value(), c.too_big);
    if (c.too_big) {
      EXPECT_TRUE(copied.error().too_big);
      EXPECT_EQ(copied.error().text, "");
      // Not even the target folder is there, since the limits are checked before anything is made.
      EXPECT_FALSE(exists_no_follow(dir / "copy"));
    } else {
      EXPECT_EQ(read_file(dir / "copy/deep/a/b/c.md").size(), 200000u);
    }
  }
}

TEST(CopyDirAll, FailuresNameThePath) {
  TempDir dir;
  auto missing = copy_dir_all(dir / "nothing", dir / "copy");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().too_big);
  EXPECT_EQ(missing.error().text, (dir / "nothing").string() + ": No such file or directory");
  EXPECT_FALSE(exists_no_follow(dir / "copy"));

  // A file where a copied folder has to go.
  write_file(dir / "src/inner/a.txt", "a");
  // The target folder existing already is no error; the copy fails at "inner", where a folder has
  // to go, and the message names the target's path, not the source's.
  write_file(dir / "copy/inner", "in the way");
  auto blocked = copy_dir_all(dir / "src", dir / "copy");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().text, (dir / "copy/inner").string() + ": Not a directory");
}

}  // namespace
}  // namespace copy_dir_test
