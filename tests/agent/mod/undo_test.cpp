/*
 * Makes an undo fail halfway and checks what is left on disk. Three changes are recorded, then
 * undone in a forked child whose file-size limit is too small for the second file's earlier
 * content, and the child's answer comes back through a pipe. The fork keeps the lowered limit and
 * the ignored signal out of the test process, which then reads the files itself.
 */
#include "agent/mod/undo.hpp"

#include "agent/tools/change_record.hpp"
#include "storage/sha256.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <set>

namespace undo_test {

using velmo::undo_agent_changes;
using velmo::tools::append_change;
using velmo::tools::RecordedChange;
using velmo::testing::read_file;
using velmo::testing::TempDir;
using velmo::testing::write_file;
using velmo::sha256_hex;
namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Runs `work` in a child process and gives what it wrote to its pipe; fails the test when the
// child does not end within ten seconds.
template <class F>
std::string in_child(F work) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "<no pipe>";
  pid_t child = ::fork();
  // The child leaves through _exit, so its copies of the caller's objects, TempDir among them, are
  // not destroyed and the folder stays for the parent.
  if (child == 0) {
    ::close(pipe_ends[0]);
    std::string said = work();
    (void)!::write(pipe_ends[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string said;
  char buffer[4096];
  struct pollfd ready = {pipe_ends[0], POLLIN, 0};
  bool ended = false;  // the pipe closed: the child has ended or is ending
  // The 60 seconds start again after each read.
  while (::poll(&ready, 1, 60'000) > 0) {
    ssize_t n = ::read(pipe_ends[0], buffer, sizeof buffer);
    // read gives 0 only when no write end is open, so the parent has to close its own before this
    // loop.
    if (n <= 0) {
      ended = true;
      break;
    }
    said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_ends[0]);
  if (!ended) {
    ADD_FAILURE() << "the child did not end";
    ::kill(child, SIGKILL);
  }
  ::waitpid(child, nullptr, 0);
  return said;
}

TEST(UndoAgentChanges, ARestoreThatCannotWriteKeepsTheFileAndStopsThere) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path record = dir / "record.jsonl";
  write_file(root / "a.txt", "a after");
  write_file(root / "b.txt", "b after");
  write_file(root / "c.txt", "c after");
  // Each hash matches the file on disk, so none counts as changed since. Only b's earlier content,
  // 100,000 bytes, exceeds the 4096-byte limit set below.
  const RecordedChange changes[] = {
      {"a", root, "a.txt", "a before", sha256_hex("a after")},
      {"b", root, "b.txt", std::string(100'000, 'b'), sha256_hex("b after")},
      {"c", root, "c.txt", "c before", sha256_hex("c after")},
  };
  for (const RecordedChange& change : changes) ASSERT_TRUE(append_change(record, change));
  std::string said = in_child([&] {
    // Over the file-size limit a write fails with EFBIG rather than killing the writer.
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("<no limit>");
    auto undone = undo_agent_changes(record, {"a", "b", "c"});
    return undone ? std::string("<undone>") : undone.error();
  });
  EXPECT_EQ(said, "не удалось вернуть " + (root / "b.txt").string() + ": File too large");
  EXPECT_EQ(read_file(root / "a.txt"), "a before");
  EXPECT_EQ(read_file(root / "b.txt"), "b after");
  EXPECT_EQ(read_file(root / "c.txt"), "c after");
  // No half-written or temporary file stays behind after the failed restore.
  EXPECT_EQ(names_in(root), (std::set<std::string>{"a.txt", "b.txt", "c.txt", "record.jsonl"}));
}

}  // namespace undo_test
