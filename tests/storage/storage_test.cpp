#include "storage/storage.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <random>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using velmo::testing::read_file;
using velmo::testing::TempDir;
using velmo::testing::write_file;

namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWrite, CreatesMissingFoldersAndLeavesNoTemporary) {
  TempDir dir;
  fs::path target = dir / "a/b/state.json";
  ASSERT_TRUE(velmo::atomic_write(target, "one", false));
  EXPECT_EQ(read_file(target), "one");
  EXPECT_EQ(names_in(dir / "a/b"), std::vector<std::string>{"state.json"});
}

TEST(AtomicWrite, ReplacesStaleTemporaryAndAppliesModes) {
  TempDir dir;
  fs::path target = dir / "secret.json";
  write_file(target, "old");
  ::chmod(target.c_str(), 0644);
  write_file(dir / "secret.json.tmp", "left by a crash");
  ::chmod((dir / "secret.json.tmp").c_str(), 0644);

  ASSERT_TRUE(velmo::atomic_write(target, "new", true));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(dir / "secret.json.tmp"));

  mode_t mask = ::umask(022);
  ::umask(mask);
  fs::path open_file = dir / "open.json";
  ASSERT_TRUE(velmo::atomic_write(open_file, "x", false));
  EXPECT_EQ(mode_of(open_file), 0666u & ~mask);
}

TEST(AtomicWrite, PlantedSymlinkAtTemporaryNameIsNotFollowed) {
  TempDir dir;
  fs::path victim = dir / "victim";
  write_file(victim, "untouched");
  fs::create_symlink(victim, dir / "state.json.tmp");
  ASSERT_TRUE(velmo::atomic_write(dir / "state.json", "data", false));
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_EQ(read_file(dir / "state.json"), "data");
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

TEST(SaveJsonValue, ExactBytes) {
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
  nlohmann::ordered_json v;
  v["token"] = "t";
  v["chatId"] = 1;
  velmo::JsonFile file{dir / "telegram.json", true};
  ASSERT_TRUE(velmo::save_json_value(file, v));
  EXPECT_EQ(read_file(file.path), "{\n  \"token\": \"t\",\n  \"chatId\": 1\n}\n");
  EXPECT_EQ(mode_of(file.path), 0600u);

  nlohmann::json bad = std::string("\xFF");
  auto r = velmo::save_json_value(velmo::JsonFile{dir / "bad.json", false}, bad);
  ASSERT_FALSE(r);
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
  for (const auto& c : contents) {
    write_file(file, c);
    velmo::set_aside_corrupt_file(file);
  }
  EXPECT_FALSE(fs::exists(file));
  auto names = names_in(dir.path());
  ASSERT_EQ(names.size(), 3u);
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
  velmo::set_aside_corrupt_file(dir / "missing.json");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "a.json повреждён — отложен рядом, начат новый\n");
}

TEST(FileNameString, Cases) {
  EXPECT_EQ(velmo::file_name_string("/home/u/.velmo/settings.json"), "settings.json");
  EXPECT_EQ(velmo::file_name_string("/"), "");
  EXPECT_EQ(velmo::file_name_string(""), "");
  EXPECT_EQ(velmo::file_name_string("/a/.."), "");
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

TEST(UnixNow, IsCurrentSeconds) {
  auto now = static_cast<std::uint64_t>(::time(nullptr));
  auto got = velmo::unix_now();
  EXPECT_LE(got > now ? got - now : now - got, 1u);
}

// A child rewrites one file in a tight loop and is killed at random moments: each time, the
// file must parse as one complete version that was written.
TEST(AtomicWrite, SurvivesSigkillAtRandomMoments) {
  TempDir dir;
  fs::path target = dir / "state.json";
  auto version_text = [](int n) {
    nlohmann::json v;
    v["version"] = n;
    v["payload"] = std::string(static_cast<std::size_t>(1000 + (n % 7) * 3000), static_cast<char>('a' + n % 26));
    return v.dump();
  };
  ASSERT_TRUE(velmo::atomic_write(target, version_text(0), false));

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 4000);
  int start = 1;
  for (int round = 0; round < 200; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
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
    ASSERT_EQ(::read(fds[0], &ready, 1), 1);
    ::close(fds[0]);
    ::usleep(static_cast<useconds_t>(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with status " << status;

    std::string text = read_file(target);
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << "round " << round << ": torn file of " << text.size() << " bytes";
    int n = parsed["version"].get<int>();
    ASSERT_EQ(text, version_text(n)) << "round " << round;
    start += 100000;
  }
}

} // namespace
