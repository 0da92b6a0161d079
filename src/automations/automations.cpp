// Reading and writing "automations.json", and closing the runs an earlier process left open.
#include "automations/automations.hpp"

#include "common/read_json.hpp"
#include "storage/storage.hpp"
#include "storage/stored_file.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <limits>

namespace velmo {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Keeps the list of automation tasks in "automations.json" and in a locked store. Loading runs
// from make_automations through load_automations and parse_automations down to strict readers for
// each member, where the first problem rejects the whole text. Saving goes the other way, writing
// the full list through automation_task_json. A file that can be neither read nor moved aside
// leaves `load_error` in the store. close_interrupted_runs respects that mark and writes nothing,
// so the file on disk is not replaced by an empty list.
constexpr std::string_view kInterruptedRunError = "приложение закрылось до завершения запуска";

// Strict readers of one member: the first problem is the result.
Result<const json*> member(const json& object, std::string_view key, bool required) {
  // The result points into `object` and is valid only while that value lives. A successful null
  // means that an optional member is absent, so callers that pass `required` as false must test
  // for it.
  auto found = object.find(key);
  if (found == object.end()) {
    if (required) return fail(fmt::format("нет обязательного поля `{}`", key));
    return nullptr;
  }
  return &*found;
}

std::string wrong_type(std::string_view key, std::string_view expected) {
  return fmt::format("поле `{}`: ожидается {}", key, expected);
}

Result<std::string> read_string(const json& value, std::string_view key) {
  if (!value.is_string()) return fail(wrong_type(key, "строка"));
  return value.get<std::string>();
}

Result<bool> read_bool(const json& value, std::string_view key) {
  if (!value.is_boolean()) return fail(wrong_type(key, "true или false"));
  return value.get<bool>();
}

// `max` lets narrower types share this reader and its error text.
Result<std::uint64_t> read_u64(const json& value, std::string_view key,
                               std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
  std::uint64_t number = 0;
  // The parser stores integers without a minus sign as unsigned and those with one as signed. So 5
  // is taken here, "-0" arrives as a signed zero and passes below, and -1 and 5.0 are refused.
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer() && value.get<std::int64_t>() == 0) {
    number = 0;  // "-0"
  } else {
    return fail(wrong_type(key, "целое неотрицательное число"));
  }
  if (number > max) return fail(wrong_type(key, fmt::format("число не больше {}", max)));
  return number;
}

Result<std::int64_t> read_i64(const json& value, std::string_view key) {
  // Must come first, because is_number_integer is also true for unsigned values.
  // 9223372036854775808, one above the signed maximum, would otherwise turn negative in the
  // conversion.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail(wrong_type(key, "64-битное целое число"));
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  if (!value.is_number_integer()) return fail(wrong_type(key, "целое число"));
  return value.get<std::int64_t>();
}

Result<std::uint32_t> read_u32(const json& value, std::string_view key) {
  // The cast loses nothing, since read_u64 has already refused values above 4294967295.
  return static_cast<std::uint32_t>(TRY(read_u64(value, key, std::numeric_limits<std::uint32_t>::max())));
}

// Required members.
template <class T, class Reader>
Result<T> required(const json& object, std::string_view key, Reader reader) {
  const json* value = TRY(member(object, key, true));
  return reader(*value, key);
}

// Optional members: missing and null are both "none".
template <class T, class Reader>
Result<std::optional<T>> optional(const json& object, std::string_view key, Reader reader) {
  const json* value = TRY(member(object, key, false));
  if (!value || value->is_null()) return std::optional<T>();
  return std::optional<T>(TRY(reader(*value, key)));
}

// Members with a default when missing.
template <class T, class Reader>
Result<T> defaulted(const json& object, std::string_view key, T fallback, Reader reader) {
  const json* value = TRY(member(object, key, false));
  // Only a missing member gets the default. A null goes on to the reader, so "cwd": null fails as
  // a wrong type, unlike the members read through `optional`.
  if (!value) return fallback;
  return reader(*value, key);
}

// The order must match the enumerators of AutomationRunStatus: read_status casts an index here to
// the enum, and run_json uses the enum as an index. Reordering either side alone would change the
// meaning of stored runs.
constexpr std::string_view kStatusNames[] = {"running", "done", "error", "stopped", "skipped"};

Result<AutomationRunStatus> read_status(const json& value, std::string_view key) {
  std::string text = TRY(read_string(value, key));
  for (std::size_t i = 0; i < std::size(kStatusNames); ++i)
    if (text == kStatusNames[i]) return static_cast<AutomationRunStatus>(i);
  return fail(fmt::format("поле `{}`: неизвестное значение «{}»", key, text));
}

// `key` is the name of the enclosing array and serves only the message for an item that is not an
// object; problems inside a run are reported under the member's own name.
Result<AutomationRun> read_run(const json& value, std::string_view key) {
  if (!value.is_object()) return fail(wrong_type(key, "объект"));
  AutomationRun run;
  run.at = TRY(required<std::int64_t>(value, "at", read_i64));
  run.chatId = TRY(defaulted<std::string>(value, "chatId", "", read_string));
  run.status = TRY(required<AutomationRunStatus>(value, "status", read_status));
  run.error = TRY(optional<std::string>(value, "error", read_string));
  // The lambda is needed because a default argument is lost when a function is passed as a value:
  // read_u64 itself would have to be called with three arguments.
  run.durationMs = TRY(optional<std::uint64_t>(value, "durationMs", [](const json& v, std::string_view k) {
    return read_u64(v, k);
  }));
  return run;
}

Result<std::vector<AutomationRun>> read_runs(const json& value, std::string_view key) {
  if (!value.is_array()) return fail(wrong_type(key, "массив"));
  std::vector<AutomationRun> runs;
  for (const json& item : value) runs.push_back(TRY(read_run(item, key)));
  return runs;
}

// Picks the alternative by `kind` and then reads the members which that kind needs. Only presence
// and type are checked: times stay as text, and `minute`, `weekday` and `day` are bounded just by
// 32 bits.
Result<Schedule> read_schedule(const json& value, std::string_view key) {
  if (!value.is_object()) return fail(wrong_type(key, "объект"));
  std::string kind = TRY(required<std::string>(value, "kind", read_string));
  if (kind == "hourly") return HourlySchedule{TRY(required<std::uint32_t>(value, "minute", read_u32))};
  if (kind == "daily") return DailySchedule{TRY(required<std::string>(value, "time", read_string))};
  if (kind == "weekdays") return WeekdaysSchedule{TRY(required<std::string>(value, "time", read_string))};
  if (kind == "weekly") {
    WeeklySchedule weekly;
    weekly.weekday = TRY(required<std::uint32_t>(value, "weekday", read_u32));
    weekly.time = TRY(required<std::string>(value, "time", read_string));
    return weekly;
  }
  if (kind == "monthly") {
    MonthlySchedule monthly;
    // The one optional member of a schedule. Missing and null both read as no day, and
    // schedule_json writes null for it, so the value survives a save and a load.
    monthly.day = TRY(optional<std::uint32_t>(value, "day", read_u32));
    monthly.time = TRY(required<std::string>(value, "time", read_string));
    return monthly;
  }
  if (kind == "once") return OnceSchedule{TRY(required<std::string>(value, "at", read_string))};
  return fail(fmt::format("поле `kind`: неизвестное расписание «{}»", kind));
}

ordered_json schedule_json(const Schedule& schedule) {
  ordered_json out = ordered_json::object();
  // The last branch takes whatever the earlier ones do not, so a new schedule type needs its own
  // branch above it, as well as a matching `kind` in read_schedule.
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, HourlySchedule>) {
          out["kind"] = "hourly";
          out["minute"] = s.minute;
        } else if constexpr (std::is_same_v<S, DailySchedule>) {
          out["kind"] = "daily";
          out["time"] = s.time;
        } else if constexpr (std::is_same_v<S, WeekdaysSchedule>) {
          out["kind"] = "weekdays";
          out["time"] = s.time;
        } else if constexpr (std::is_same_v<S, WeeklySchedule>) {
          out["kind"] = "weekly";
          out["weekday"] = s.weekday;
          out["time"] = s.time;
        } else if constexpr (std::is_same_v<S, MonthlySchedule>) {
          out["kind"] = "monthly";
          out["day"] = s.day ? ordered_json(*s.day) : ordered_json(nullptr);
          out["time"] = s.time;
        } else {
          out["kind"] = "once";
          out["at"] = s.at;
        }
      },
      schedule);
  return out;
}

ordered_json run_json(const AutomationRun& run) {
  ordered_json out = ordered_json::object();
  out["at"] = run.at;
  out["chatId"] = run.chatId;
  out["status"] = kStatusNames[static_cast<std::size_t>(run.status)];
  // An absent error or duration is left out instead of written as null; read_run takes both forms
  // as none.
  if (run.error) out["error"] = *run.error;
  if (run.durationMs) out["durationMs"] = *run.durationMs;
  return out;
}

// (now − at) × 1000, saturating at the largest signed 64-bit value; 0 when not positive.
std::uint64_t elapsed_ms(std::uint64_t now, std::int64_t at) {
  // 128 bits hold the difference even for a huge `now` and a negative `at`, and also its product
  // with 1000. For example, now 1000 and at 940 give 60 s and so 60000 ms, while at 1005 gives −5
  // and so 0.
  __int128 seconds = static_cast<__int128>(now) - at;
  if (seconds <= 0) return 0;
  __int128 ms = seconds * 1000;
  constexpr __int128 kMax = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::uint64_t>(ms > kMax ? kMax : ms);
}

}  // namespace

ordered_json automation_task_json(const AutomationTask& task) {
  // ordered_json keeps insertion order, so the order of these statements is the order of the keys
  // in the file.
  ordered_json out = ordered_json::object();
  out["id"] = task.id;
  out["title"] = task.title;
  out["prompt"] = task.prompt;
  out["cwd"] = task.cwd;
  out["providerId"] = task.providerId;
  out["model"] = task.model;
  out["mode"] = task.mode;
  out["schedule"] = schedule_json(task.schedule);
  out["enabled"] = task.enabled;
  // A missing limit is left out, while a missing `nextRun` below is written as null; both read
  // back as none.
  if (task.maxRuns) out["maxRuns"] = *task.maxRuns;
  ordered_json runs = ordered_json::array();
  for (const AutomationRun& run : task.runs) runs.push_back(run_json(run));
  out["runs"] = std::move(runs);
  out["nextRun"] = task.nextRun ? ordered_json(*task.nextRun) : ordered_json(nullptr);
  out["runCount"] = task.runCount;
  return out;
}

// Reads back what automation_task_json writes. `cwd`, `runs` and `runCount` fall back to empty or
// 0 when missing, `maxRuns` and `nextRun` to none, and the absence of another member fails the
// task.
Result<AutomationTask> automation_task_from_json(const json& value) {
  if (!value.is_object()) return fail("задача: ожидается объект");
  AutomationTask task;
  task.id = TRY(required<std::string>(value, "id", read_string));
  task.title = TRY(required<std::string>(value, "title", read_string));
  task.prompt = TRY(required<std::string>(value, "prompt", read_string));
  task.cwd = TRY(defaulted<std::string>(value, "cwd", "", read_string));
  task.providerId = TRY(required<std::string>(value, "providerId", read_string));
  task.model = TRY(required<std::string>(value, "model", read_string));
  task.mode = TRY(required<std::string>(value, "mode", read_string));
  task.schedule = TRY(required<Schedule>(value, "schedule", read_schedule));
  task.enabled = TRY(required<bool>(value, "enabled", read_bool));
  task.maxRuns = TRY(optional<std::uint64_t>(value, "maxRuns", [](const json& v, std::string_view k) {
    return read_u64(v, k);
  }));
  task.runs = TRY(defaulted<std::vector<AutomationRun>>(value, "runs", {}, read_runs));
  task.nextRun = TRY(optional<std::int64_t>(value, "nextRun", read_i64));
  task.runCount = TRY(defaulted<std::uint64_t>(value, "runCount", 0, [](const json& v, std::string_view k) {
    return read_u64(v, k);
  }));
  return task;
}

Result<std::vector<AutomationTask>> parse_automations(std::string_view text) {
  auto read = read_json(text, {.max_bytes = kStateFileMaxBytes});
  if (!read) return fail(std::move(read.error().message));
  const json& value = read->value;
  if (!value.is_array()) return fail("ожидается массив задач");
  std::vector<AutomationTask> tasks;
  // One bad task fails the whole list, which load_automations then treats as a corrupt file; no
  // task is skipped silently.
  for (const json& item : value) tasks.push_back(TRY(automation_task_from_json(item)));
  return tasks;
}

// Writes the complete list, so callers must pass all tasks and not just the changed ones.
Status save_automations(const JsonFile& file, const std::vector<AutomationTask>& tasks) {
  ordered_json list = ordered_json::array();
  for (const AutomationTask& task : tasks) list.push_back(automation_task_json(task));
  return save_json_value(file, list);
}

// Never fails itself: a loading problem is kept in the store as `load_error`, beside an empty task
// list, for later users to check.
std::shared_ptr<Automations> make_automations(const VelmoHome& home) {
  auto automations = std::make_shared<Automations>(JsonFile{home.data_dir / "automations.json", true});
  LoadedAutomations loaded = load_automations(automations->file);
  auto store = automations->store.lock();
  store->tasks = std::move(loaded.tasks);
  store->load_error = std::move(loaded.load_error);
  return automations;
}

// Tells four outcomes apart: a good file gives its tasks, a missing one an empty list, a corrupt
// one that could be set aside also an empty list, and one that could not be read or set aside an
// error.
LoadedAutomations load_automations(const JsonFile& file) {
  auto bytes = read_stored_file(file.path, kStateFileMaxBytes, FinalLink::own);
  if (!bytes) {
    std::string message =
        fmt::format("не удалось прочитать {}: {}", file_name_string(file.path), io_error_text(bytes.error()));
    std::string line = fmt::format("автоматизации: {}\n", message);
    std::fputs(line.c_str(), stderr);
    return {{}, std::move(message)};
  }
  // The read succeeded but there is no file: an empty list without an error, so saving can create
  // it.
  if (!*bytes) return {};
  auto tasks = parse_automations(**bytes);
  if (tasks) return {std::move(*tasks), std::nullopt};
  // Once the bad file is out of the way under another name, its content is kept and a new file can
  // be written in its place.
  if (set_aside_file(file.path, "corrupt")) return {};
  // set_aside_file leaves the failed rename's errno in place.
  std::string reason = io_error_text(std::error_code(errno, std::generic_category()));
  // The corrupt file is still at its path, so the error is passed on to keep a later save from
  // overwriting it.
  return {{}, fmt::format("автоматизации: повреждённый файл не удалось отложить, запись остановлена: {}", reason)};
}

// Must run before this process starts runs of its own: it takes every run marked `running` for a
// leftover and would close live ones too. `now` is in seconds, like the `at` of a run.
void close_interrupted_runs(Automations& automations, std::uint64_t now) {
  auto store = automations.store.lock();
  // After a failed load the task list is empty only because the file could not be used, and saving
  // it would destroy the stored tasks.
  if (store->load_error) return;
  // Kept for undoing the changes if the save fails.
  std::vector<AutomationTask> before = store->tasks;
  for (AutomationTask& task : store->tasks) {
    for (AutomationRun& run : task.runs) {
      if (run.status != AutomationRunStatus::running) continue;
      run.status = AutomationRunStatus::error;
      run.error = std::string(kInterruptedRunError);
      // Counts up to `now`, not to the moment the process ended: a run begun at 5000 and closed at
      // 8600 is given 3600000 ms.
      run.durationMs = elapsed_ms(now, run.at);
    }
  }
  // A failed save restores the earlier list, so memory does not claim a state that was not stored.
  // The lock is held throughout, so other holders of the store see either the old list or the
  // saved one.
  if (!save_automations(automations.file, store->tasks)) store->tasks = std::move(before);
}

}  // namespace velmo
