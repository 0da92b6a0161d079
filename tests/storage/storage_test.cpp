/*
 * Checks the storage library against a real file system: replacing a file whole, writing JSON,
 * setting a corrupt file aside, file names, ids, tokens and the clock. Each test that needs files
 * works in a TempDir of its own, so the tests share no state. The write tests judge an outcome by
 * bytes, permission bits and a full folder listing, so a leftover temporary file fails them even
 * where its name is unknown. The concurrent test and the kill test write self-describing versions,
 * which lets a reader tell a torn or mixed file from a whole one without knowing which write came
 * last.
 */
#include "storage/storage.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <random>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using velmo::testing::read_file;
using velmo::testing::TempDir;
using velmo::testing::write_file;

namespace {

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// but keeps the set-id bits. When lstat fails, the zeroed struct gives mode 0, which none of the
// tests expects.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Hidden names are listed too, so a dot-named leftover shows up. The iterator's order is
// unspecified, hence the sort before lists are compared. Only the top level is read, and a missing
// folder throws.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A version of a state file whose bytes tell which version it is and that it is whole.
std::string version_text(int n) {
  // A plain json object keeps its keys sorted, so one number always dumps to the same bytes.
  nlohmann::json v;
  v["version"] = n;
  // Length and letter both follow from n: 0 gives 1000 times 'a', 1 gives 4000 times 'b', 6 gives
  // 19000 times 'g', and 7 is back at 1000. Neighbouring versions differ in length, so a long one
  // overwritten in place by a short one would leave a visible tail.
  v["payload"] = std::string(static_cast<std::size_t>(1000 + (n % 7) * 3000), static_cast<char>('a' + n % 26));
  return v.dump();
}

// Empty text when `text` is one whole version, else what is wrong with it.
std::string whole_version_fault(const std::string& text) {
  // With exceptions off, bad text comes back as a discarded value, so an empty or cut file is
  // reported as a fault and does not throw in the reader thread.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("version"))
    return "torn file of " + std::to_string(text.size()) + " bytes";
  // Parsing alone is not enough: bytes of two versions could still form valid JSON. Rebuilding the
  // text from the version number and comparing every byte catches that.
  if (text != version_text(parsed["version"].get<int>())) return "wrong bytes for its version";
  return "";
}

TEST(AtomicWrite, CreatesMissingFoldersAndLeavesNoTemporary) {
  TempDir dir;
  fs::path target = dir / "a/b/state.json";
  ASSERT_TRUE(velmo::atomic_write(target, "one", false));
  EXPECT_EQ(read_file(target), "one");
  EXPECT_EQ(names_in(dir / "a/b"), std::vector<std::string>{"state.json"});

  // The temporary name is longer than the target's; a name of the longest length still works.
  std::string longest(255, 'n');
  ASSERT_TRUE(velmo::atomic_write(dir / "a" / longest, "long", false));
  EXPECT_EQ(read_file(dir / "a" / longest), "long");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(names_in(dir / "a"), (std::vector<std::string>{"b", longest}));
}

TEST(AtomicWrite, AppliesModesOfNewFile) {
  TempDir dir;
  fs::path target = dir / "secret.json";
  write_file(target, "old");
  ::chmod(target.c_str(), 0644);
  // The third argument asks for a private file. The 0644 set above must not survive, since a plain
  // write does not keep the old mode.
  ASSERT_TRUE(velmo::atomic_write(target, "new", true));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);

  // The mask can only be read by setting it, so it is set and put back at once. With a mask of 022
  // the new file is expected at 0666 & ~022 = 0644.
  mode_t mask = ::umask(022);
  ::umask(mask);
  fs::path open_file = dir / "open.json";
  ASSERT_TRUE(velmo::atomic_write(open_file, "x", false));
  EXPECT_EQ(mode_of(open_file), 0666u & ~mask);
}

TEST(AtomicWrite, KeepModeKeepsPermissionBitsOfExistingFile) {
  TempDir dir;
  mode_t mask = ::umask(022);
  ::umask(mask);
  // An existing file's bits win over is_private: 0604 stays 0604 although private is asked for.
  // Only when there is no file does is_private decide, giving 0600 or 0666 less the mask.
  struct Case {
    mode_t before; // 0 for no file yet
    bool is_private;
    mode_t after;
  } cases[] = {
      {.before = 0640, .is_private = false, .after = 0640},
      {.before = 0604, .is_private = true, .after = 0604},
      {.before = 0444, .is_private = false, .after = 0444},
      {.before = 04755, .is_private = false, .after = 0755}, // set-id bits go, as with a write in place
      {.before = 0, .is_private = false, .after = 0666 & ~mask},
      {.before = 0, .is_private = true, .after = 0600},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path target = dir / ("f" + std::to_string(n++));
    if (c.before) {
      write_file(target, "old");
      // The mode is set after the content, because a 0444 file could not be opened for writing by
      // an ordinary owner.
      ASSERT_EQ(::chmod(target.c_str(), c.before), 0);
    }
    ASSERT_TRUE(velmo::atomic_write(target, "new", {.is_private = c.is_private, .keep_mode = true}));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), c.after) << std::oct << "before " << c.before;
  }
}

// Names a user may have beside the target, a planted link among them: none is written through,
// replaced or removed, whether the write succeeds or fails after its temporary file exists.
TEST(AtomicWrite, NeverTouchesFilesItDidNotCreate) {
  TempDir dir;
  fs::path victim = dir / "victim";
  write_file(victim, "untouched");
  write_file(dir / "x.tmp", "the user's own");
  write_file(dir / ".x.tmp", "hidden, also the user's");
  fs::create_symlink(victim, dir / "x.json.tmp");
  // Taken before any write, so the final comparison covers every planted name as well as any
  // leftover of the writes.
  auto before = names_in(dir.path());

  ASSERT_TRUE(velmo::atomic_write(dir / "x", "data", false));
  ASSERT_TRUE(velmo::atomic_write(dir / "x.json", "data", false));
  EXPECT_EQ(read_file(dir / "x.tmp"), "the user's own");
  EXPECT_EQ(read_file(dir / ".x.tmp"), "hidden, also the user's");
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_TRUE(fs::is_symlink(dir / "x.json.tmp"));

  // A folder at the target's name makes the final rename fail: only the write's own file goes.
  fs::create_directories(dir / "busy/inside");
  EXPECT_FALSE(velmo::atomic_write(dir / "busy", "data", false));
  auto after = before;
  // Only these three names may be new: the folder made by the test and the two files written
  // successfully. The failed write to "busy" must add nothing.
  for (const char* added : {"busy", "x", "x.json"}) after.push_back(added);
  std::sort(after.begin(), after.end());
  EXPECT_EQ(names_in(dir.path()), after);
}

TEST(AtomicWrite, FailureKeepsTargetAndRemovesTemporary) {
  TempDir dir;
  fs::path target = dir / "state.json";
  write_file(target, "previous");
  // The target's parent is a file, so the temporary cannot be created under it.
  auto r = velmo::atomic_write(dir / "state.json/inner.json", "x", false);
  EXPECT_FALSE(r);
  EXPECT_EQ(read_file(target), "previous");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicWrite, FinalLinkIsReplacedOrWrittenThrough) {
  TempDir dir;
  fs::create_directories(dir / "real");
  write_file(dir / "real/config.toml", "old");
  ::chmod((dir / "real/config.toml").c_str(), 0640);
  fs::create_symlink("real/config.toml", dir / "hop");  // relative, read from the link's folder
  fs::create_symlink(dir / "hop", dir / "config.toml"); // a chain of two links

  // Following the links and keeping the mode work together here: the 0640 expected below belongs
  // to the file at the end of the chain, not to a link.
  velmo::WriteOptions through{.keep_mode = true, .final_link = velmo::FinalLink::follow};
  ASSERT_TRUE(velmo::atomic_write(dir / "config.toml", "new", through));
  EXPECT_TRUE(fs::is_symlink(dir / "config.toml"));
  EXPECT_TRUE(fs::is_symlink(dir / "hop"));
  EXPECT_EQ(read_file(dir / "real/config.toml"), "new");
  EXPECT_EQ(mode_of(dir / "real/config.toml"), 0640u);
  // Also shows that no temporary file stays in the folder of the real file, which is not the
  // folder of the path given.
  EXPECT_EQ(names_in(dir / "real"), std::vector<std::string>{"config.toml"});

  // A link to nothing yet: the file it names is created.
  fs::create_symlink("real/later.toml", dir / "later.toml");
  ASSERT_TRUE(velmo::atomic_write(dir / "later.toml", "made", through));
  EXPECT_TRUE(fs::is_symlink(dir / "later.toml"));
  EXPECT_EQ(read_file(dir / "real/later.toml"), "made");

  // By default the link itself is replaced and what it led to stays as it was.
  ASSERT_TRUE(velmo::atomic_write(dir / "config.toml", "own", false));
  EXPECT_FALSE(fs::is_symlink(dir / "config.toml"));
  EXPECT_EQ(read_file(dir / "config.toml"), "own");
  EXPECT_EQ(read_file(dir / "real/config.toml"), "new");

  // A link that names itself never resolves, so following it has to end in an error and not in an
  // endless loop.
  fs::create_symlink("loop", dir / "loop");
  auto r = velmo::atomic_write(dir / "loop", "x", through);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::too_many_symbolic_link_levels);
}

// Own mode writes through links of this user to a file of this user, and leaves every other link
// and what it leads to as they were.
TEST(AtomicWrite, OwnModeWritesThroughTheUsersLinksOnly) {
  const velmo::WriteOptions own{.final_link = velmo::FinalLink::own};
  TempDir dir;
  fs::create_directories(dir / "dotfiles");
  write_file(dir / "dotfiles/settings.json", "old");
  fs::create_symlink("dotfiles/settings.json", dir / "settings.json");
  ASSERT_TRUE(velmo::atomic_write(dir / "settings.json", "new", own));
  EXPECT_TRUE(fs::is_symlink(dir / "settings.json"));
  EXPECT_EQ(read_file(dir / "dotfiles/settings.json"), "new");
  EXPECT_EQ(names_in(dir / "dotfiles"), std::vector<std::string>{"settings.json"});

  fs::create_symlink("dotfiles/later.json", dir / "later.json");
  ASSERT_TRUE(velmo::atomic_write(dir / "later.json", "made", own));
  EXPECT_EQ(read_file(dir / "dotfiles/later.json"), "made");

  struct Refused {
    const char* name;
    // Sets up the link and what it leads to. It returns void because the ASSERT macros need that;
    // a failed one leaves only the lambda, not the test.
    std::function<void(const fs::path& link)> plant;
    std::error_code error;
  } refused[] = {
      {"link to a pipe",
       [&](const fs::path& link) {
         ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
         fs::create_symlink(dir / "pipe", link);
       },
       velmo::StoredFileError::not_regular_file},
      {"link to a device", [](const fs::path& link) { fs::create_symlink("/dev/null", link); },
       velmo::StoredFileError::not_regular_file},
      {"their link",
       [&](const fs::path& link) {
         write_file(dir / "theirs.json", "theirs");
         fs::create_symlink(dir / "theirs.json", link);
         // lchown changes the link itself. The file behind it still belongs to this user, so only
         // the link's owner can cause the refusal.
         ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
       },
       velmo::StoredFileError::foreign_owner},
      {"link to their file",
       [&](const fs::path& link) {
         write_file(dir / "theirs.json", "theirs");
         // The reverse of the case before: the link is this user's and only the file behind it is
         // foreign.
         ASSERT_EQ(::chown((dir / "theirs.json").c_str(), 65534, 65534), 0);
         fs::create_symlink(dir / "theirs.json", link);
       },
       velmo::StoredFileError::foreign_owner},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // The expected error tells which cases need root, so a new foreign-owner case is skipped for
    // ordinary users without a further flag.
    bool needs_root = c.error == velmo::StoredFileError::foreign_owner;
    if (needs_root && ::geteuid() != 0) continue;  // giving a file to another user needs root
    fs::path link = dir / "refused.json";
    c.plant(link);
    auto r = velmo::atomic_write(link, "new", own);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error) << r.error().message();
    EXPECT_TRUE(fs::is_symlink(link));
    // Removes the link and not its target, which frees the shared name for the next case.
    fs::remove(link);
  }
  // The file exists only if the root cases ran. Its old text proves that neither refused write
  // went through the link.
  if (fs::exists(dir / "theirs.json")) {
    EXPECT_EQ(read_file(dir / "theirs.json"), "theirs");
  }
}

// Two writers of one target, each with its own versions, and a reader watching: every write
// succeeds and every read sees one whole version.
TEST(AtomicWrite, ConcurrentWritersOfOneTargetEachReplaceItWhole) {
  TempDir dir;
  fs::path target = dir / "state.json";
  // Written before the reader starts, so the reader never meets a missing file.
  ASSERT_TRUE(velmo::atomic_write(target, version_text(0), false));

  std::atomic<int> failed_writes{0};
  std::atomic<bool> writing{true};
  // Needs no lock: only the reader thread touches it until that thread is joined. The reader's
  // loop ends at the first fault, so a later good read cannot erase it.
  std::string reader_fault;
  std::thread reader([&] {
    while (writing && reader_fault.empty()) reader_fault = whole_version_fault(read_file(target));
  });
  // The writers use separate ranges, 1000 to 1199 and 2000 to 2199, so no version is written by
  // both.
  auto writer = [&](int first) {
    for (int n = first; n < first + 200; ++n)
      if (!velmo::atomic_write(target, version_text(n), false)) ++failed_writes;
  };
  std::thread a(writer, 1000), b(writer, 2000);
  // The order matters: the reader must watch until both writers are done, and it stops only once
  // the flag is cleared or a fault is found. Joining it before clearing the flag would hang on a
  // good run.
  a.join();
  b.join();
  writing = false;
  reader.join();

  EXPECT_EQ(failed_writes, 0);
  EXPECT_EQ(reader_fault, "");
  EXPECT_EQ(whole_version_fault(read_file(target)), "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(SaveJsonValue, ExactBytes) {
  // Pins down two-space indentation, the final newline and key order by bytes: "B" comes before
  // "a", and the Cyrillic key comes last. Control characters are escaped, while other non-ASCII
  // text stays as UTF-8.
  struct Case {
    nlohmann::json value;
    std::string bytes;
  } cases[] = {
      {nlohmann::json::object(), "{}\n"},
      {{{"b", 1}, {"a", nlohmann::json::array()}}, "{\n  \"a\": [],\n  \"b\": 1\n}\n"},
      {{{"z", {{"y", {1, "t\"\\\n\x01"}}, {"x", nullptr}}}, {"B", true}, {"a", 1.5}, {"п", "текст"}},
       "{\n  \"B\": true,\n  \"a\": 1.5,\n  \"z\": {\n    \"x\": null,\n    \"y\": [\n      1,\n"
       "      \"t\\\"\\\\\\n\\u0001\"\n    ]\n  },\n  \"п\": \"текст\"\n}\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    velmo::JsonFile file{dir / "v.json", false};
    ASSERT_TRUE(velmo::save_json_value(file, c.value));
    EXPECT_EQ(read_file(file.path), c.bytes);
  }
}

TEST(SaveJsonValue, OrderedJsonKeepsMemberOrderAndFailureNamesFile) {
  TempDir dir;
  // A plain json value would put chatId before token; the ordered type keeps them as inserted.
  nlohmann::ordered_json v;
  v["token"] = "t";
  v["chatId"] = 1;
  velmo::JsonFile file{dir / "telegram.json", true};
  ASSERT_TRUE(velmo::save_json_value(file, v));
  EXPECT_EQ(read_file(file.path), "{\n  \"token\": \"t\",\n  \"chatId\": 1\n}\n");
  EXPECT_EQ(mode_of(file.path), 0600u);

  // A lone 0xFF is not valid UTF-8, so nlohmann's default strict dump throws on it. The caller
  // must get an error result instead.
  nlohmann::json bad = std::string("\xFF");
  auto r = velmo::save_json_value(velmo::JsonFile{dir / "bad.json", false}, bad);
  ASSERT_FALSE(r);
  // Only the start is compared, as the rest of the text is the reason for the failure.
  EXPECT_TRUE(r.error().starts_with("не удалось сохранить bad.json: ")) << r.error();

  write_file(dir / "blocker", "");
  r = velmo::save_json_value(velmo::JsonFile{dir / "blocker/x.json", false}, nlohmann::json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "не удалось сохранить x.json: Not a directory");
}

TEST(SetAside, RenamesWithSecondsAndNeverReplacesAnEarlierOne) {
  TempDir dir;
  fs::path file = dir / "settings.json";
  std::vector<std::string> contents = {"first", "second", "third"};
  // The rounds run so fast that they usually fall within one second, so the time alone cannot keep
  // the names apart. All three files must still exist afterwards.
  for (const auto& c : contents) {
    write_file(file, c);
    velmo::set_aside_corrupt_file(file);
  }
  EXPECT_FALSE(fs::exists(file));
  auto names = names_in(dir.path());
  ASSERT_EQ(names.size(), 3u);
  // A set, because the order of the names need not match the order in which the files were set
  // aside.
  std::set<std::string> kept;
  for (const auto& n : names) {
    EXPECT_TRUE(n.starts_with("settings.json.broken-")) << n;
    kept.insert(read_file(dir / n));
  }
  EXPECT_EQ(kept, (std::set<std::string>{"first", "second", "third"}));
}

TEST(SetAside, NoticeNamesFileAndFailureIsSilent) {
  TempDir dir;
  write_file(dir / "a.json", "{");
  ::testing::internal::CaptureStderr();
  velmo::set_aside_corrupt_file(dir / "a.json");
  // There is nothing to rename here, and the exact text compared below allows one notice only, the
  // one for a.json.
  velmo::set_aside_corrupt_file(dir / "missing.json");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "a.json повреждён — отложен рядом, начат новый\n");
}

TEST(FileNameString, Cases) {
  EXPECT_EQ(velmo::file_name_string("/home/u/.velmo/settings.json"), "settings.json");
  EXPECT_EQ(velmo::file_name_string("/"), "");
  EXPECT_EQ(velmo::file_name_string(""), "");
  // The standard path's filename() would give ".." here, so the empty result has to come from the
  // function's own handling.
  EXPECT_EQ(velmo::file_name_string("/a/.."), "");
  // The byte 0xFF is invalid UTF-8 and comes back as the replacement character U+FFFD, which is EF
  // BF BD.
  EXPECT_EQ(velmo::file_name_string("/a/b\xFF"), "b\xEF\xBF\xBD");
}

TEST(Identifiers, IsValidIdBoundaries) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", false},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"a.b", false},
      {".", false},
      {"a b", false},
      {" ", false},
      {"ключ", false},
      {"é", false},
      {"Ab-9_z", true},
      {"-", true},
  };
  for (const auto& c : cases) EXPECT_EQ(velmo::is_valid_id(c.text), c.valid) << '"' << c.text << '"';
}

TEST(Identifiers, NewRandomIdIsSixteenUrlSafeCharactersAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    std::string id = velmo::new_random_id();
    ASSERT_EQ(id.size(), 16u);
    ASSERT_TRUE(velmo::is_valid_id(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 10000u);
}

TEST(Identifiers, RandomTokenIsUnpaddedUrlSafeBase64OfItsLength) {
  // Without padding the length is 4 * bytes / 3 rounded up: 1 byte gives 2 characters, 16 give 22
  // and 32 give 43.
  const struct {
    std::size_t bytes;
    std::size_t chars;
  } cases[] = {{0, 0}, {1, 2}, {2, 3}, {12, 16}, {16, 22}, {32, 43}, {300, 400}};
  for (const auto& c : cases) {
    std::string token = velmo::random_token(c.bytes);
    EXPECT_EQ(token.size(), c.chars) << c.bytes << " bytes";
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << token;
  }
  // More than one call's worth of entropy: the second part is not left as zeros.
  std::string long_token = velmo::random_token(300);
  // Each character carries 6 bits, so character 350 starts at bit 2100, inside byte 262. Zero
  // bytes encode as 'A', so a tail never filled would be fifty of them.
  EXPECT_NE(long_token.substr(350), std::string(50, 'A'));
}

TEST(UnixNow, IsCurrentSeconds) {
  auto now = static_cast<std::uint64_t>(::time(nullptr));
  auto got = velmo::unix_now();
  // The values are unsigned, so the smaller is taken from the larger to avoid wrapping. One second
  // of slack covers a tick between the two calls.
  EXPECT_LE(got > now ? got - now : now - got, 1u);
}

// A child rewrites one file in a tight loop and is killed at random moments: each time, the
// file must parse as one complete version that was written.
TEST(AtomicWrite, SurvivesSigkillAtRandomMoments) {
  TempDir dir;
  fs::path target = dir / "state.json";
  ASSERT_TRUE(velmo::atomic_write(target, version_text(0), false));

  // The fixed seed repeats the same delays on each run, though where the kill lands still depends
  // on scheduling.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 4000);
  int start = 1;
  for (int round = 0; round < 200; ++round) {
    int fds[2];
    // The pipe lets the parent wait until the child is running, so the delay is not spent on the
    // fork itself.
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must never leave this block: returning would run the TempDir destructor and delete
    // the folder the parent still uses. It ends by the kill, or by _exit, which skips destructors.
    if (pid == 0) {
      ::close(fds[0]);
      char ready = 'r';
      (void)!::write(fds[1], &ready, 1);
      for (int n = start;; ++n) {
        if (!velmo::atomic_write(target, version_text(n), false)) _exit(3);
      }
    }
    ::close(fds[1]);
    char ready;
    // The parent has closed its own write end, so a child that dies early gives a read of 0 and a
    // failed check, not a hang.
    ASSERT_EQ(::read(fds[0], &ready, 1), 1);
    ::close(fds[0]);
    ::usleep(static_cast<useconds_t>(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A failed write ends the child with code 3, which is an exit and not a signal, so it is told
    // apart from the kill here.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with status " << status;

    // Only the target is checked, not the folder listing: a killed writer has no chance to clean
    // up after itself.
    ASSERT_EQ(whole_version_fault(read_file(target)), "") << "round " << round;
    // Gives each round version numbers of its own, far apart. The last round starts at 19900001,
    // well within int.
    start += 100000;
  }
}

} // namespace
