/*
 * Stateless helpers that match a task id against a number, cut a comma list into views of its text
 * and format a UTC day.
 */
#include "agent/tools/executor_helpers.hpp"

#include <fmt/format.h>

namespace velmo::tools {

bool is_bare_task_id(std::string_view id, std::string_view digits) {
  // Without this, an id of nothing but "bg-" would be stripped to empty and equal empty digits.
  if (digits.empty()) return false;
  while (id.starts_with("bg-")) id.remove_prefix(3);
  return id == digits;
}

std::vector<std::string_view> split_comma_list(std::string_view text) {
  std::vector<std::string_view> pieces;
  auto keep = [&](std::string_view piece) {
    piece = trim_unicode(piece);
    if (!piece.empty()) pieces.push_back(piece);
  };
  std::size_t start = 0;
  int depth = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '\\') {
      // A backslash at the very end moves `at` past the size, which simply ends the loop.
      ++at;  // the next character is taken as it is
    } else if (c == '{') {
      // An unclosed brace keeps the depth above 0, so the rest of the text stays one piece.
      ++depth;
    } else if (c == '}' && depth > 0) {
      --depth;
    } else if (c == ',' && depth == 0) {
      keep(text.substr(start, at - start));
      start = at + 1;
    }
  }
  // After a trailing comma `start` equals the size; the empty piece is then dropped by `keep`.
  if (start <= text.size()) keep(text.substr(start));
  return pieces;
}

std::string today_utc_date(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const std::int64_t seconds =
      std::max<std::int64_t>(0, duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  const year_month_day day{sys_days{days{seconds / 86400}}};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

}  // namespace velmo::tools
