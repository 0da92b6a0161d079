// The automations' records, their file "automations.json" in the data directory, and the shared
// state object that holds them.
#pragma once

#include "common/result.hpp"
#include "datadir/data_dir.hpp"
#include "guarded/guarded.hpp"
#include "storage/storage.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace velmo {

enum class AutomationRunStatus { running, done, error, stopped, skipped };

struct AutomationRun {
  std::int64_t at = 0;  // Unix seconds of the start
  std::string chatId{};
  AutomationRunStatus status = AutomationRunStatus::running;
  std::optional<std::string> error{};
  std::optional<std::uint64_t> durationMs{};

  bool operator==(const AutomationRun&) const = default;
};

// The kinds of schedule; the ranges are checked where the next run is computed, not here.
struct HourlySchedule {
  std::uint32_t minute = 0;
  bool operator==(const HourlySchedule&) const = default;
};
struct DailySchedule {
  std::string time{};  // "HH:MM"
  bool operator==(const DailySchedule&) const = default;
};
struct WeekdaysSchedule {
  std::string time{};
  bool operator==(const WeekdaysSchedule&) const = default;
};
struct WeeklySchedule {
  std::uint32_t weekday = 1;  // 1 = Monday … 7 = Sunday
  std::string time{};
  bool operator==(const WeeklySchedule&) const = default;
};
struct MonthlySchedule {
  std::optional<std::uint32_t> day{};  // none: the month's last day
  std::string time{};
  bool operator==(const MonthlySchedule&) const = default;
};
struct OnceSchedule {
  std::string at{};  // local "%Y-%m-%dT%H:%M" or "%Y-%m-%dT%H:%M:%S"
  bool operator==(const OnceSchedule&) const = default;
};

// Stored as an object tagged by "kind" ("hourly", "daily", "weekdays", "weekly", "monthly",
// "once"), the tag written first.
using Schedule =
    std::variant<HourlySchedule, DailySchedule, WeekdaysSchedule, WeeklySchedule, MonthlySchedule, OnceSchedule>;

struct AutomationTask {
  std::string id{};
  std::string title{};
  std::string prompt{};
  std::string cwd{};
  std::string providerId{};
  std::string model{};
  std::string mode{};
  Schedule schedule{};
  bool enabled = false;
  std::optional<std::uint64_t> maxRuns{};
  std::vector<AutomationRun> runs{};  // newest first
  std::optional<std::int64_t> nextRun{};
  std::uint64_t runCount = 0;

  bool operator==(const AutomationTask&) const = default;
};

// A run that this process started and whose end it awaits; memory only.
struct RunInProgress {
  std::string task_id{};
  std::string msg_id{};
  std::chrono::steady_clock::time_point started{};
};

// What the automations' mutex guards.
struct AutomationStore {
  std::vector<AutomationTask> tasks;  // in stored order
  // Set when loading the file left writing it unsafe: every write fails with it, for the whole run.
  std::optional<std::string> load_error;
  // By the run's chat id.
  std::unordered_map<std::string, RunInProgress> in_progress;
};

// The shared state object.
struct Automations {
  explicit Automations(JsonFile store_file) : file(std::move(store_file)) {}

  const JsonFile file;  // "automations.json", private
  Guarded<AutomationStore> store;
};

// The stored forms. Reading rejects a missing required key, a value of another type, a number
// out of its type's range and an unknown `kind` or status; keys the records do not have are
// ignored.
nlohmann::ordered_json automation_task_json(const AutomationTask& task);
[[nodiscard]] Result<AutomationTask> automation_task_from_json(const nlohmann::json& value);
// One JSON array of tasks, with nothing but white space around it.
[[nodiscard]] Result<std::vector<AutomationTask>> parse_automations(std::string_view text);

// Writes the whole list, pretty-printed, through the atomic writer with mode 0600. Fails with
// "не удалось сохранить {}: {}".
[[nodiscard]] Status save_automations(const JsonFile& file, const std::vector<AutomationTask>& tasks);

// Reads the file once at start. Missing: no tasks. Unreadable: no tasks, writing stopped (and
// said on standard error). Not parsable: set aside under ".corrupt-" and the Unix seconds, no
// tasks; when that rename fails, writing stopped.
struct LoadedAutomations {
  std::vector<AutomationTask> tasks;
  std::optional<std::string> load_error;
};
LoadedAutomations load_automations(const JsonFile& file);

// The state of a data directory: "automations.json" in it (private), loaded as above.
std::shared_ptr<Automations> make_automations(const VelmoHome& home);

// Runs that an earlier process left "running" become errors ended by the application's
// closing, with their duration up to `now` (Unix seconds), and the list is written, also when
// nothing changed. Nothing happens while writing is stopped; a failed write puts the list back
// as it was.
void close_interrupted_runs(Automations& automations, std::uint64_t now);

}  // namespace velmo
