// Small operations that the tool executors share: finding a background task by its number, the
// comma lists of Grep's inputs, the error of Grep's file types, and today's date for the system
// text.
#pragma once

#include "common/result.hpp"
#include "common/unicode.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::tools {

// Whether the task id, with every leading "bg-" removed, is exactly `digits`; never for empty
// digits.
bool is_bare_task_id(std::string_view id, std::string_view digits);

// The tasks of a run's task table (keyed by task id) whose id matches `digits` by
// `is_bare_task_id`, in table order, each as a new shared reference; found one at a time as the
// walk goes on. The table must outlive the walk.
template <class Task>
auto find_task_by_bare_id(const std::map<std::string, std::shared_ptr<Task>>& tasks, std::string digits) {
  return tasks | std::views::filter([digits = std::move(digits)](const auto& entry) {
           return is_bare_task_id(entry.first, digits);
         }) |
         std::views::transform([](const auto& entry) { return std::shared_ptr<Task>(entry.second); });
}

// The pieces of `text` between commas, each trimmed of Unicode white space, empty ones skipped;
// a comma inside braces belongs to its glob ("*.{ts,tsx}" is one piece), as does one after a
// backslash. The pieces are views into `text`.
std::vector<std::string_view> split_comma_list(std::string_view text);

// Passes a built file-type filter of Grep through; its failure becomes "type: {}".
template <class Filter>
Result<Filter> grep_type_error(Result<Filter> built) {
  if (!built) return fail("type: " + built.error());
  return built;
}

// The day of `now` in UTC as "YYYY-MM-DD" (whole seconds since 1970 divided by 86400, on the
// proleptic Gregorian calendar); a time before 1970 gives "1970-01-01".
std::string today_utc_date(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace velmo::tools
