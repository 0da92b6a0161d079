/*
 * Tests the startup steps around a restart: reading and deleting the marker file, finding its
 * path, spotting the hidden argument, merging both into the setup inputs, and executing the new
 * program. The marker tests write a file into a temporary directory, call consume_relaunch_marker
 * with an explicit time, and check both the value and that the path is empty afterwards. An absent
 * value means the marker was refused, while a marker with default fields means it was accepted
 * without usable content. The restart test forks, because a successful exec replaces the calling
 * process.
 */
#include "startup/launch.hpp"

#include "datadir/data_dir.hpp"

#include "support/fifo_rescue.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using testing::FifoRescue;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

void set_mtime(const fs::path& path, system_clock::time_point when) {
  auto since = when.time_since_epoch();
  // Rounding down keeps the microseconds within 0 to 999999 even before the epoch: -0.25 s becomes
  // -1 s plus 750000 µs. Digits below a microsecond are dropped, so the file can only look
  // slightly older than asked, and the 600 s case stays at or over its limit.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - seconds);
  struct timeval times[2];
  times[0] = times[1] = {static_cast<time_t>(seconds.count()), static_cast<suseconds_t>(micros.count())};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// An empty expected value means the marker is refused; in that case too the file must be gone.
struct MarkerCase {
  std::string name;
  std::string content;
  std::chrono::milliseconds age;  // negative: modified in the future
  std::optional<RelaunchMarker> expected;
};

// Age is decided first at the edges: 599.9 s is accepted, 600 s and a future time are not. Valid
// JSON of another shape still counts as a marker, with hidden false and an empty version, and a
// field of the wrong type falls back to its default alone. Only text that does not parse gives no
// marker.
TEST(RelaunchMarker, ConsumedWhateverItHolds) {
  using std::chrono::milliseconds;
  const milliseconds fresh(1000);
  std::vector<MarkerCase> cases{
      {"hidden with version", R"({"hidden":true,"version":"0.1.40"})", fresh, RelaunchMarker{true, "0.1.40"}},
      {"age 599 s and a fraction", R"({"hidden":true})", milliseconds(599'900), RelaunchMarker{true, ""}},
      {"age 600 s", R"({"hidden":true})", milliseconds(600'000), std::nullopt},
      {"modified in the future", R"({"hidden":true})", milliseconds(-60'000), std::nullopt},
      {"empty array", "[]", fresh, RelaunchMarker{false, ""}},
      {"true", "true", fresh, RelaunchMarker{false, ""}},
      {"not JSON", "{hidden", fresh, std::nullopt},
      {"hidden as a string", R"({"hidden":"true","version":"1"})", fresh, RelaunchMarker{false, "1"}},
      {"hidden as a number, version as a number", R"({"hidden":1,"version":2})", fresh, RelaunchMarker{false, ""}},
  };
  for (const MarkerCase& c : cases) {
    TempDir dir;
    fs::path marker = dir / ".relaunch.json";
    write_file(marker, c.content);
    system_clock::time_point now = system_clock::now();
    // The same `now` sets the file's time and is passed to the call, so a slow test run cannot
    // push the 599.9 s case over the limit.
    set_mtime(marker, now - c.age);
    auto read = consume_relaunch_marker(marker, now);
    EXPECT_FALSE(fs::exists(marker)) << c.name << ": the marker is deleted";
    // Stops on a mismatch, so c.expected is known to hold a value when it is dereferenced below.
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.name;
    if (read) {
      EXPECT_EQ(read->hidden, c.expected->hidden) << c.name;
      EXPECT_EQ(read->version, c.expected->version) << c.name;
    }
  }
}

TEST(RelaunchMarker, ReadUpTo64KiB) {
  // The limit is inclusive: 65536 bytes are read and 65537 are refused.
  for (std::size_t size : {std::size_t{64} << 10, (std::size_t{64} << 10) + 1}) {
    TempDir dir;
    fs::path marker = dir / ".relaunch.json";
    std::string text = R"({"hidden":true})";
    // Trailing spaces are valid JSON whitespace, so the 15 characters of content stay parseable
    // and only the size differs.
    text.resize(size, ' ');
    write_file(marker, text);
    auto read = consume_relaunch_marker(marker, system_clock::now());
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(read.has_value(), size == (64u << 10)) << size << " bytes";
  }
}

// Deleting a file needs write permission on its directory, not on the file, so mode 0 stops the
// read but not the removal.
TEST(RelaunchMarker, AMarkerThatCannotBeReadIsStillDeleted) {
  TempDir dir;
  fs::path marker = dir / ".relaunch.json";
  write_file(marker, R"({"hidden":true})");
  ::chmod(marker.c_str(), 0);
  auto read = consume_relaunch_marker(marker, system_clock::now());
  EXPECT_FALSE(fs::exists(marker));
  // Root can read the file despite mode 0, so the result is checked only for other users.
  if (::geteuid() != 0) {
    EXPECT_EQ(read.has_value(), false) << "a marker that cannot be read is not used";
  }
}

// What someone else may have put at the marker's path is examined with lstat and deleted, never
// used: a pipe would wait for a writer, /dev/zero never ends, a link brings in another file.
TEST(RelaunchMarker, WhatIsPlantedAtItsPathIsDeletedAndNotUsed) {
  // The nested case is 40,000 bytes, below the 64 KiB limit, so its depth and not its size must
  // cause the refusal. The linked marker is fresh and valid, so following the link would give a
  // value.
  struct Case {
    const char* name;
    std::function<void(const fs::path& marker, const fs::path& dir)> plant;
  } cases[] = {
      {"named pipe", [](const fs::path& m, const fs::path&) { ASSERT_EQ(::mkfifo(m.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& m, const fs::path&) { fs::create_symlink("/dev/zero", m); }},
      {"link to a fresh marker",
       [](const fs::path& m, const fs::path& dir) {
         write_file(dir / "elsewhere.json", R"({"hidden":true})");
         fs::create_symlink(dir / "elsewhere.json", m);
       }},
      {"nested too deep",
       [](const fs::path& m, const fs::path&) { write_file(m, std::string(20'000, '[') + std::string(20'000, ']')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path marker = dir / ".relaunch.json";
    c.plant(marker, dir.path());
    // Must be in place before the call, since a call blocked on the pipe would not reach a later
    // line.
    FifoRescue rescue(marker);
    EXPECT_EQ(consume_relaunch_marker(marker, system_clock::now()).has_value(), false);
    EXPECT_FALSE(rescue.rescued()) << "the marker's read waited for the pipe's writer";
    // symlink_status looks at the link itself, so a link left behind is noticed whatever its
    // target is.
    EXPECT_FALSE(fs::exists(fs::symlink_status(marker)));
  }
}

TEST(RelaunchMarker, NoFileNoMarker) {
  TempDir dir;
  EXPECT_EQ(consume_relaunch_marker(dir / ".relaunch.json", system_clock::now()).has_value(), false);
}

// VELMO_HOME holds the file directly, while HOME gets a .velmo folder in between. An empty
// variable counts as unset, and with neither set there is no path.
TEST(RelaunchMarker, PathFromVelmoHomeOrHomeOnly) {
  struct Case {
    const char* velmo_home;
    const char* home;
    std::optional<fs::path> expected;
  };
  std::vector<Case> cases{
      {"/v", "/h", fs::path("/v/.relaunch.json")},
      {"", "/h", fs::path("/h/.velmo/.relaunch.json")},
      {nullptr, "/h", fs::path("/h/.velmo/.relaunch.json")},
      {nullptr, nullptr, std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedEnv velmo_home("VELMO_HOME", c.velmo_home);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(relaunch_file_path(), c.expected) << (c.velmo_home ? c.velmo_home : "(unset)") << " "
                                                << (c.home ? c.home : "(unset)");
  }
}

// The whole argument must match, case included, at any position. The last case puts a byte that is
// not valid UTF-8 in front, which must neither match nor break the scan.
TEST(HiddenStart, OnlyTheExactArgument) {
  struct Case {
    std::vector<const char*> args;
    bool hidden;
  };
  std::vector<Case> cases{
      {{"velmo"}, false},
      {{"velmo", "--hidden"}, true},
      {{"velmo", "a", "--hidden", "b"}, true},
      {{"--hidden"}, true},  // the program's own path counts too
      {{"velmo", "--Hidden"}, false},
      {{"velmo", "--hidden=1"}, false},
      {{"velmo", "--hidden "}, false},
      {{"velmo", "\xff--hidden"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_hidden_argument(c.args), c.hidden) << c.args.back();
}

// Either source is enough to start hidden: the marker alone does it in the second case, the
// argument alone in the third.
TEST(HiddenStart, SetupInputsFromArgumentAndMarker) {
  SetupInputs none = setup_inputs(false, std::nullopt);
  EXPECT_FALSE(none.start_hidden);
  EXPECT_FALSE(none.relaunched);
  EXPECT_EQ(none.relaunch_version, std::nullopt);

  SetupInputs relaunched = setup_inputs(false, RelaunchMarker{true, "0.2.0"});
  EXPECT_TRUE(relaunched.start_hidden);
  EXPECT_TRUE(relaunched.relaunched);
  EXPECT_EQ(relaunched.relaunch_version, "0.2.0");

  // An empty version stays distinct from no version: the first says a marker was read without one,
  // the second that there was no marker.
  SetupInputs empty_version = setup_inputs(true, RelaunchMarker{false, ""});
  EXPECT_TRUE(empty_version.start_hidden);
  EXPECT_EQ(empty_version.relaunch_version, "");
}

// A restart runs the new program in this process with nothing but the standard streams: a
// descriptor that a library left without close-on-exec (here a pipe) is not inherited.
TEST(Restart, TheNewProgramInheritsNoDescriptor) {
  // Plain pipe sets no close-on-exec flag, so an ordinary exec would hand both ends on.
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  // The shell expands $$ to its own process id. With descriptors 5 and 6 it tests /proc/$$/fd/5
  // and /proc/$$/fd/6, and exits 0 only if both are absent.
  std::string check = "[ ! -e /proc/$$/fd/" + std::to_string(leaked[0]) + " ] && [ ! -e /proc/$$/fd/" +
                      std::to_string(leaked[1]) + " ]";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Returns only when the exec fails. The _exit after it then ends the child without running the
    // rest of the test program a second time.
    exec_restart("/bin/sh", {"sh", "-c", check});
    ::_exit(3);
  }
  ::close(leaked[0]);
  ::close(leaked[1]);
  // A pidfd becomes readable when its process ends, which lets poll wait with a 10 s limit that
  // waitpid lacks. Polling does not collect the child, so waitpid still gets its status.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(pidfd, 0);
  pollfd ended{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 10000), 1) << "the restarted program did not end";
  ::close(pidfd);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a descriptor was inherited; 3: the exec failed";
}

}  // namespace
}  // namespace velmo
