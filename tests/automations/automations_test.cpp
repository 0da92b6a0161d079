/*
 * Checks how automation tasks are read from JSON, written back, loaded at start and repaired after
 * the program ended in the middle of a run. The record tests feed kStoredTask or small JSON texts
 * to the reader and compare what it accepts and what is written. The loading tests separate a file
 * that cannot be parsed, which is renamed and kept, from one that cannot be read or renamed, which
 * stops writing. The InterruptedRuns tests fill a store directly through store_with, call
 * close_interrupted_runs with a chosen time, and then compare the tasks in memory with the file on
 * disk.
 */
#include "automations/automations.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// One task with a run of every shape the closing step meets.
constexpr std::string_view kStoredTask = R"([
  {
    "id": "t1",
    "title": "Отчёт",
    "prompt": "Собери отчёт",
    "cwd": "",
    "providerId": "p",
    "model": "m",
    "mode": "default",
    "schedule": {
      "kind": "monthly",
      "day": null,
      "time": "09:30"
    },
    "enabled": true,
    "runs": [
      {
        "at": 1000,
        "chatId": "c1",
        "status": "running"
      },
      {
        "at": 500,
        "chatId": "c0",
        "status": "done",
        "durationMs": 1200
      }
    ],
    "nextRun": null,
    "runCount": 2
  }
]
)";

// Looks at direct entries of dir only, and in no fixed order, so callers check the count before
// they use the single element they expect.
std::vector<fs::path> set_aside_files(const fs::path& dir, std::string_view prefix) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  return found;
}

// kStoredTask serves as both input and expected output, so the test fixes member order, two-space
// indent, unescaped Cyrillic and the final newline at once. A change to the writer's format has to
// change that text too.
TEST(AutomationRecords, WrittenBackByteForByteInTheirMemberOrder) {
  auto tasks = parse_automations(kStoredTask);
  ASSERT_TRUE(tasks) << tasks.error();
  ASSERT_EQ(tasks->size(), 1u);
  // A monthly day of null is a real value here: it is read as nullopt and must come back as "day":
  // null, while the first run's missing durationMs must stay missing.
  EXPECT_EQ(std::get<MonthlySchedule>((*tasks)[0].schedule).day, std::nullopt);
  TempDir dir;
  JsonFile file{dir / "automations.json", true};
  ASSERT_TRUE(save_automations(file, *tasks));
  EXPECT_EQ(read_file(file.path), kStoredTask);
  struct stat st {};
  ASSERT_EQ(::stat(file.path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: read and
  // write for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AutomationRecords, OptionalMembersWrittenOnlyWhenSetAndEveryScheduleKindRoundTrips) {
  // One value for each of the six schedule types, with edge values such as weekday 7, day 31 and
  // 23:59 among them.
  std::vector<Schedule> schedules{HourlySchedule{5},        DailySchedule{"08:00"},     WeekdaysSchedule{"07:15"},
                                  WeeklySchedule{7, "10:00"}, MonthlySchedule{31, "23:59"}, OnceSchedule{"2030-01-02T03:04"}};
  for (const Schedule& schedule : schedules) {
    AutomationTask task{.id = "a", .title = "t", .prompt = "p", .providerId = "p", .model = "m", .mode = "bypass",
                        .schedule = schedule, .enabled = false, .maxRuns = 3};
    // A negative time and an empty chatId must survive the round trip as they are. The duration is
    // left unset so that the check below can see its key omitted.
    task.runs.push_back({.at = -5, .chatId = "", .status = AutomationRunStatus::skipped, .error = "e"});
    nlohmann::ordered_json written = automation_task_json(task);
    // ordered_json keeps insertion order, so begin() is the key written first. The plain json type
    // sorts its keys and would put "day" or "minute" differently from the writer.
    EXPECT_EQ(written["schedule"].begin().key(), "kind");
    EXPECT_EQ(written["maxRuns"], 3);
    EXPECT_FALSE(written["runs"][0].contains("durationMs"));
    // Parsing into the plain json type hands the reader sorted keys, so a reader that depended on
    // the written order would fail here.
    auto back = automation_task_from_json(nlohmann::json::parse(written.dump()));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, task);
  }
}

TEST(AutomationRecords, ReaderRefusesWhatTheRecordCannotHold) {
  // Holds the required members except schedule, without braces, so that a case can append its own
  // members. It has no cwd, runs, nextRun or runCount, and the accepted minimal case thereby shows
  // that these may be absent.
  const std::string base = R"("id":"a","title":"t","prompt":"p","providerId":"p","model":"m","mode":"default","enabled":true)";
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  // Several refused values would pass if they were converted carelessly: 4294967296 is 2^32 and
  // becomes minute 0 when cut to 32 bits, and 1.5 becomes 1 as an integer. The byte 0xff never
  // occurs in valid UTF-8.
  std::vector<Case> cases{
      {"minimal task", "[{" + base + R"(,"schedule":{"kind":"hourly","minute":0}}])", true},
      {"unknown keys ignored", "[{" + base + R"(,"x":[1,{}],"schedule":{"kind":"daily","time":"1:00","y":1}}])", true},
      {"required key missing", R"([{"id":"a","schedule":{"kind":"hourly","minute":0}}])", false},
      {"unknown kind", "[{" + base + R"(,"schedule":{"kind":"yearly","time":"1:00"}}])", false},
      {"minute beyond 32 bits", "[{" + base + R"(,"schedule":{"kind":"hourly","minute":4294967296}}])", false},
      {"negative run count", "[{" + base + R"(,"runCount":-1,"schedule":{"kind":"hourly","minute":0}}])", false},
      {"unknown status",
       "[{" + base + R"(,"runs":[{"at":1,"status":"paused"}],"schedule":{"kind":"hourly","minute":0}}])", false},
      {"fractional duration",
       "[{" + base + R"(,"runs":[{"at":1,"status":"done","durationMs":1.5}],"schedule":{"kind":"hourly","minute":0}}])",
       false},
      {"enabled null", R"([{"id":"a","title":"t","prompt":"p","providerId":"p","model":"m","mode":"default",)"
                       R"("enabled":null,"schedule":{"kind":"hourly","minute":0}}])", false},
      {"object instead of array", "{}", false},
      {"array followed by text", "[] x", false},
      {"empty file", "", false},
      {"invalid UTF-8", "[\"\xff\"]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_automations(c.text).has_value(), c.accepted) << c.name;
}

// One starting state of the file and the outcome expected from load_automations.
struct LoadCase {
  std::string name;
  std::optional<std::string> content;  // none: no file; "<folder>": a folder of that name
  std::size_t tasks;
  // True when load_error must be set, the state in which close_interrupted_runs leaves tasks and
  // file alone.
  bool write_stopped;
  // True when the file must be gone from its place and found under a name starting with
  // automations.json.corrupt-.
  bool set_aside;
};

// Content that is read but is not a single JSON array is set aside and the program starts with no
// tasks. A path that cannot be read at all stays in place and sets load_error instead.
TEST(AutomationsFile, LoadingAtStart) {
  std::vector<LoadCase> cases{
      {"missing", std::nullopt, 0, false, false},
      {"empty list", "[]", 0, false, false},
      {"object", "{}", 0, false, true},
      {"array and more", "[] []", 0, false, true},
      {"a folder", "<folder>", 0, true, false},
      {"one task", std::string(kStoredTask), 1, false, false},
  };
  for (const LoadCase& c : cases) {
    TempDir dir;
    JsonFile file{dir / "automations.json", true};
    // An optional without a value is unequal to the literal, so the missing case falls through
    // both branches and nothing is created.
    if (c.content == "<folder>") {
      fs::create_directory(file.path);
    } else if (c.content) {
      write_file(file.path, *c.content);
    }
    LoadedAutomations loaded = load_automations(file);
    EXPECT_EQ(loaded.tasks.size(), c.tasks) << c.name;
    EXPECT_EQ(loaded.load_error.has_value(), c.write_stopped) << c.name;
    auto aside = set_aside_files(dir.path(), "automations.json.corrupt-");
    EXPECT_EQ(aside.size(), c.set_aside ? 1u : 0u) << c.name;
    if (c.set_aside) {
      EXPECT_FALSE(fs::exists(file.path)) << c.name;
      // The renamed file must keep the original bytes, so that the user's data can still be
      // recovered by hand.
      EXPECT_EQ(read_file(aside[0]), *c.content) << c.name;
    } else if (c.content && c.content != "<folder>") {
      EXPECT_EQ(read_file(file.path), *c.content) << c.name << ": the file is left as it was";
    }
    if (c.write_stopped) {
      EXPECT_EQ(*loaded.load_error, "не удалось прочитать automations.json: Is a directory") << c.name;
    }
  }
}

// When the damaged file cannot be moved away, a later save would overwrite it, so loading must
// report an error that stops writing.
TEST(AutomationsFile, UnparsableFileThatCannotBeSetAsideStopsWriting) {
  // A file in a folder where nothing may be renamed: a read-only folder, or for root (who may
  // rename there) a file of /proc, which is readable and not JSON.
  TempDir dir;
  JsonFile file{dir / "automations.json", true};
  // Written before the folder becomes read-only, since no file could be created in it afterwards.
  write_file(file.path, "{");
  ::chmod(dir.path().c_str(), 0500);
  if (::geteuid() == 0) file.path = "/proc/version";
  LoadedAutomations loaded = load_automations(file);
  ::chmod(dir.path().c_str(), 0700);
  // The folder's mode is restored before this check, because a failed ASSERT leaves the test at
  // once and the folder must be writable for its entries to be deleted.
  ASSERT_TRUE(loaded.load_error);
  // Only the start is compared, as the system's reason that follows depends on which of the two
  // paths was used.
  EXPECT_TRUE(loaded.load_error->starts_with("автоматизации: повреждённый файл не удалось отложить, запись остановлена: "))
      << *loaded.load_error;
  EXPECT_TRUE(loaded.tasks.empty());
}

// Puts the tasks into the store without saving them, so a file found later comes from the call
// under test. Each lock lasts for its own statement.
std::unique_ptr<Automations> store_with(const fs::path& dir, std::vector<AutomationTask> tasks,
                                       std::optional<std::string> load_error = {}) {
  auto automations = std::make_unique<Automations>(JsonFile{dir / "automations.json", true});
  automations->store.lock()->tasks = std::move(tasks);
  automations->store.lock()->load_error = std::move(load_error);
  return automations;
}

// Times are in seconds and durations in milliseconds. Running runs become errors, and the finished
// run keeps its status.
TEST(InterruptedRuns, RunningRunsEndAsErrorsWithTheirDuration) {
  TempDir dir;
  auto tasks = parse_automations(kStoredTask);
  ASSERT_TRUE(tasks);
  // Starts after the closing time of 1060 and carries an old error text, which must be replaced.
  AutomationRun future{.at = 5000, .chatId = "c2", .status = AutomationRunStatus::running, .error = "old"};
  (*tasks)[0].runs.insert((*tasks)[0].runs.begin(), future);
  auto owned = store_with(dir.path(), *tasks);
  Automations& automations = *owned;

  close_interrupted_runs(automations, 1060);

  // Taken after close_interrupted_runs has returned, since that call works on the same store and
  // this lock is held to the end of the test.
  auto store = automations.store.lock();
  const auto& runs = store->tasks[0].runs;
  // 1060 - 5000 is negative, so the duration is held at 0 rather than wrapping to a huge unsigned
  // number.
  EXPECT_EQ(runs[0], (AutomationRun{5000, "c2", AutomationRunStatus::error,
                                    "приложение закрылось до завершения запуска", 0}));
  // (1060 - 1000) seconds * 1000 = 60000 ms.
  EXPECT_EQ(runs[1], (AutomationRun{1000, "c1", AutomationRunStatus::error,
                                    "приложение закрылось до завершения запуска", 60000}));
  EXPECT_EQ(runs[2].status, AutomationRunStatus::done);
  auto on_disk = parse_automations(read_file(dir / "automations.json"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, store->tasks);
}

// The distance from the smallest signed to the largest unsigned 64-bit time fits neither type,
// even before the factor of 1000. The result must stop at the signed maximum although the field is
// compared as unsigned.
TEST(InterruptedRuns, DurationSaturatesInsteadOfOverflowing) {
  TempDir dir;
  AutomationTask task{.id = "a", .schedule = HourlySchedule{0}};
  task.runs.push_back({.at = std::numeric_limits<std::int64_t>::min(), .status = AutomationRunStatus::running});
  auto owned = store_with(dir.path(), {task});
  Automations& automations = *owned;
  close_interrupted_runs(automations, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(automations.store.lock()->tasks[0].runs[0].durationMs,
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

// No run needs closing and no file exists beforehand, yet the call must still create one with an
// empty array.
TEST(InterruptedRuns, AnEmptyListIsStillWrittenOnce) {
  TempDir dir;
  auto owned = store_with(dir.path(), {});
  Automations& automations = *owned;
  close_interrupted_runs(automations, 1);
  EXPECT_EQ(read_file(dir / "automations.json"), "[]\n");
}

// With load_error set, the run that would otherwise be closed must stay running in memory too, and
// no file may appear.
TEST(InterruptedRuns, NothingIsTouchedWhileWritingIsStopped) {
  TempDir dir;
  auto tasks = parse_automations(kStoredTask);
  ASSERT_TRUE(tasks);
  auto owned = store_with(dir.path(), *tasks, "stopped");
  Automations& automations = *owned;
  close_interrupted_runs(automations, 2000);
  EXPECT_EQ(automations.store.lock()->tasks, *tasks);
  EXPECT_FALSE(fs::exists(dir / "automations.json"));
}

TEST(InterruptedRuns, AFailedWriteLeavesTheRunsRunning) {
  TempDir dir;
  auto tasks = parse_automations(kStoredTask);
  ASSERT_TRUE(tasks);
  // The file's place is taken by a folder, so the write cannot rename over it.
  fs::create_directory(dir / "automations.json");
  // The entry keeps the folder non-empty, so a plain remove of it would fail as well.
  fs::create_directory(dir / "automations.json" / "x");
  auto owned = store_with(dir.path(), *tasks);
  Automations& automations = *owned;
  close_interrupted_runs(automations, 2000);
  // The closed state must not stay in memory when it could not be saved, so memory does not run
  // ahead of the disk.
  EXPECT_EQ(automations.store.lock()->tasks, *tasks);
}

}  // namespace
}  // namespace velmo
