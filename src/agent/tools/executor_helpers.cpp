#include "agent/tools/executor_helpers.hpp"

#include <fmt/format.h>

namespace velmo::tools {

bool is_bare_task_id(std::string_view id, std::string_view digits) {
  if (digits.empty()) return false;
  while (id.starts_with("bg-")) id.remove_prefix(3);
  return id == digits;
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
