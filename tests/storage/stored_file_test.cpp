/*
 * Exercises read_stored_file and read_stored_lines on real files, links, pipes and folders, each
 * built in a temporary folder. Both tables give a row its own TempDir, perform one read and
 * compare the outcome, with SCOPED_TRACE naming the row on failure. Results have two layers: a
 * failed read carries an error code, while a successful one holds an optional that is empty when
 * the file is missing. The last test changes file ownership and so runs only as root.
 */
#include "storage/stored_file.hpp"

#include "support/fifo_rescue.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using velmo::FinalLink;
using velmo::StoredFileError;
using velmo::testing::FifoRescue;
using velmo::testing::TempDir;
using velmo::testing::write_file;

namespace {

// Both the size of the boundary files and the limit passed to the read, so 1024 bytes must be
// accepted and 1025 refused.
constexpr std::size_t kCap = 1024;

// The error is looked at first: when it is set, bytes is never compared, so those rows leave it
// empty. A missing file counts as success, not as an error.
struct Expected {
  std::optional<std::string> bytes; // the content; empty optional: the file is missing
  std::error_code error;            // when set, the read fails with it
};

struct Case {
  const char* name;
  std::function<fs::path(const TempDir&)> make;
  FinalLink final_link;
  Expected expected;
};

fs::path file_with(const TempDir& dir, const std::string& bytes) {
  write_file(dir / "file", bytes);
  return dir / "file";
}

// The target is stored as given and need not exist, which the dangling rows rely on. The name is
// fixed, so a second call in the same folder would throw.
fs::path link_to(const TempDir& dir, const fs::path& target) {
  fs::create_symlink(target, dir / "link");
  return dir / "link";
}

TEST(ReadStoredFile, Cases) {
  const std::error_code not_regular = StoredFileError::not_regular_file;
  const std::error_code too_large = StoredFileError::too_large;
  const std::error_code is_link = StoredFileError::symbolic_link;
  const std::error_code is_dir = std::make_error_code(std::errc::is_a_directory);
  const Case cases[] = {
      {"missing", [](const TempDir& d) { return d / "none"; }, FinalLink::follow, {std::nullopt, {}}},
      {"empty", [](const TempDir& d) { return file_with(d, ""); }, FinalLink::follow, {"", {}}},
      {"regular", [](const TempDir& d) { return file_with(d, "{\"a\":1}\n"); }, FinalLink::follow, {"{\"a\":1}\n", {}}},
      {"exactly the cap",
       [](const TempDir& d) { return file_with(d, std::string(kCap, 'x')); },
       FinalLink::follow,
       {std::string(kCap, 'x'), {}}},
      {"one byte over the cap",
       [](const TempDir& d) { return file_with(d, std::string(kCap + 1, 'x')); },
       FinalLink::follow,
       {{}, too_large}},
      {"sparse file far over the cap",
       [](const TempDir& d) {
         fs::path p = file_with(d, "");
         // Gives the file a length of 2^40 bytes without writing them. The shift needs the wide
         // type, as it would overflow an int.
         fs::resize_file(p, std::uintmax_t{1} << 40);
         return p;
       },
       FinalLink::follow,
       {{}, too_large}},
      {"named pipe",
       [](const TempDir& d) {
         ::mkfifo((d / "fifo").c_str(), 0600);
         // The name must match the path given to FifoRescue in the loop below.
         return d / "fifo";
       },
       FinalLink::follow,
       {{}, not_regular}},
      {"link to /dev/zero",
       [](const TempDir& d) { return link_to(d, "/dev/zero"); },
       FinalLink::follow,
       {{}, not_regular}},
      {"folder", [](const TempDir& d) { return d.path(); }, FinalLink::follow, {{}, is_dir}},
      {"parent is a file",
       [](const TempDir& d) { return file_with(d, "") / "x"; },
       FinalLink::follow,
       {{}, std::make_error_code(std::errc::not_a_directory)}},
      {"link followed",
       [](const TempDir& d) { return link_to(d, file_with(d, "via link")); },
       FinalLink::follow,
       {"via link", {}}},
      {"link not followed",
       [](const TempDir& d) { return link_to(d, file_with(d, "via link")); },
       FinalLink::no_follow,
       {{}, is_link}},
      {"dangling link followed",
       [](const TempDir& d) { return link_to(d, d / "none"); },
       FinalLink::follow,
       {std::nullopt, {}}},
      {"own link followed, through a relative hop",
       [](const TempDir& d) {
         file_with(d, "via own link");
         // A relative target resolves against the folder holding the link, not the working
         // directory. The read thus goes link, hop, file.
         fs::create_symlink("file", d / "hop");
         return link_to(d, d / "hop");
       },
       FinalLink::own,
       {"via own link", {}}},
      {"own link to a pipe",
       [](const TempDir& d) {
         ::mkfifo((d / "fifo").c_str(), 0600);
         return link_to(d, d / "fifo");
       },
       FinalLink::own,
       {{}, not_regular}},
      {"own link to /dev/zero", [](const TempDir& d) { return link_to(d, "/dev/zero"); }, FinalLink::own, {{}, not_regular}},
      {"own dangling link", [](const TempDir& d) { return link_to(d, d / "none"); }, FinalLink::own, {std::nullopt, {}}},
      {"plain file, own mode", [](const TempDir& d) { return file_with(d, "plain"); }, FinalLink::own, {"plain", {}}},
      {"link in the folder part, not final",
       [](const TempDir& d) {
         fs::create_directories(d / "real");
         write_file(d / "real/file", "inner");
         // Only the middle of the path is a link; its last component is a plain file, so no_follow
         // must still read it.
         return link_to(d, d / "real") / "file";
       },
       FinalLink::no_follow,
       {"inner", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path path = c.make(dir);
    // Set up before the read, because opening a pipe for reading can block until a writer opens
    // it. Declared after dir, it is destroyed before the folder.
    FifoRescue rescue(dir / "fifo");
    velmo::StoredFileBytes got = velmo::read_stored_file(path, kCap, c.final_link);
    EXPECT_FALSE(rescue.rescued()) << "the read waited for the pipe's writer";
    if (c.expected.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.expected.error) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // Compares optionals, so an empty file ("") and a missing one (nullopt) stay distinct.
    EXPECT_EQ(*got, c.expected.bytes);
  }
}

// Every call here allows 4 bytes a line, not counting the feed. In "abcd\nabcde\nxy" the second
// line has 5, so the text kept is "abcd\nxy" and dropped is {2}. Dropped numbers start at 1 and
// count the lines of the original file.
TEST(ReadStoredLines, LongLinesAreLeftOutAndTheRestKept) {
  struct LinesCase {
    const char* name;
    std::string bytes;
    std::size_t max_bytes;
    std::string kept;
    std::vector<std::size_t> dropped;
  };
  // 200,005 bytes in all. Its row passes exactly that size as the file's cap, so only the line
  // limit can act.
  const std::string far_over = "a\n" + std::string(200'000, 'x') + "\nb\n";
  const LinesCase cases[] = {
      {"short lines", "ab\ncd\n", 64, "ab\ncd\n", {}},
      {"at the cap kept, one over left out, a last line without feed",
       "abcd\nabcde\nxy",
       64,
       "abcd\nxy",
       {2}},
      {"a last line over the cap", "ab\nabcdefgh", 64, "ab\n", {2}},
      {"empty lines around", "\n\nabcdefgh\n\n", 64, "\n\n\n", {3}},
      {"a carriage return counts", "abc\r\nabcd\r\n", 64, "abc\r\n", {2}},
      {"a line over many reads", far_over, far_over.size(), "a\nb\n", {2}},
      {"each long line", "abcdefgh\nab\nabcdefgh", 64, "ab\n", {1, 3}},
  };
  for (const LinesCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    velmo::StoredLinesRead got = velmo::read_stored_lines(file_with(dir, c.bytes), c.max_bytes, 4);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->text, c.kept);
    EXPECT_EQ((*got)->dropped, c.dropped);
  }

  TempDir dir;
  velmo::StoredLinesRead none = velmo::read_stored_lines(dir / "none", 64, 4);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The whole file's cap counts every byte, the lines left out too.
  velmo::StoredLinesRead over = velmo::read_stored_lines(file_with(dir, "ab\n" + std::string(70, 'x')), 64, 4);
  // The file has 73 bytes against a cap of 64, so the read fails even though the kept text would
  // be just "ab\n".
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), std::error_code(StoredFileError::too_large));
  over = velmo::read_stored_lines(dir.path(), 64, 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), std::make_error_code(std::errc::is_a_directory));
}

// A link, or the file behind it, that belongs to someone else is not read through in own mode.
TEST(ReadStoredFile, OwnModeRefusesWhatAnotherUserOwns) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link or a file to another user needs root";
  const std::error_code foreign = StoredFileError::foreign_owner;
  // Each pass gives away one of the two and leaves the other with root, so either foreign owner
  // alone must cause the refusal.
  for (bool their_link : {true, false}) {
    SCOPED_TRACE(their_link ? "their link" : "their file");
    TempDir dir;
    fs::path file = file_with(dir, "theirs");
    fs::path link = link_to(dir, file);
    // lchown changes the link itself, where chown would change the file behind it. Without the new
    // owner the read would be allowed, so a failure here ends the test.
    ASSERT_EQ(::lchown((their_link ? link : file).c_str(), 65534, 65534), 0);
    auto got = velmo::read_stored_file(link, kCap, FinalLink::own);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), foreign) << got.error().message();
    // The same path read in follow mode shows that the refusal came from ownership, not from an
    // unreadable file.
    EXPECT_TRUE(velmo::read_stored_file(link, kCap, FinalLink::follow)) << "follow asks no owner";
  }
}

} // namespace
