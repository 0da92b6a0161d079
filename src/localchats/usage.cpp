#include "localchats/usage.hpp"

#include "localchats/local_chats.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <map>

namespace velmo {

namespace {

using nlohmann::json;

constexpr std::int64_t kDaySeconds = 86'400;
constexpr std::uint32_t kDefaultDays = 30;
constexpr std::uint32_t kMostDays = 365;

struct Counted {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  double cost = 0;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

// A token count: the number's whole part, 0 below zero, the largest count beyond the range.
std::uint64_t token_count(const json& usage, const char* key) {
  auto found = usage.find(key);
  if (found == usage.end() || !found->is_number()) return 0;
  double value = found->get<double>();
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// What one reply's usage value says; anything but an object counts as zeros.
Counted counted(const json& usage) {
  if (!usage.is_object()) return {};
  Counted out{token_count(usage, "input"), token_count(usage, "output"), 0};
  auto cost = usage.find("cost");
  if (cost != usage.end() && cost->is_number()) out.cost = cost->get<double>();
  return out;
}

void add(UsageRow& row, const Counted& c) {
  row.answers = saturating_add(row.answers, 1);
  row.input = saturating_add(row.input, c.input);
  row.output = saturating_add(row.output, c.output);
  row.cost += c.cost;
}

// Days since 1970-01-01, rounded toward minus infinity.
std::int64_t day_of(std::int64_t seconds) {
  std::int64_t day = seconds / kDaySeconds;
  if (seconds % kDaySeconds < 0) --day;
  return day;
}

// The proleptic Gregorian date of a day number, as "YYYY-MM-DD".
std::string date_text(std::int64_t day) {
  std::int64_t z = day + 719'468;
  std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  std::int64_t doe = z - era * 146'097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

unsigned __int128 tokens(const UsageRow& row) { return static_cast<unsigned __int128>(row.input) + row.output; }

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// A reply counts as an answer when its provider reported usage, or when it holds something (text
// or content blocks): many providers report no usage at all. A reply that failed before anything
// came is no answer.
bool is_answer(const LocalMessage& message) {
  return message.usage || !is_blank(message.content) || !message.blocks.empty();
}

// Adds the counted replies of one chat to the rows.
void count_chat(const LocalChat& chat, std::int64_t cutoff, UsageReport& report,
                std::map<std::int64_t, UsageRow>& days, std::map<std::string, UsageRow>& models) {
  for (const LocalMessage& message : chat.messages) {
    if (message.role != "assistant" || message.createdAt < cutoff || !is_answer(message)) continue;
    Counted c = message.usage ? counted(*message.usage) : Counted{};
    const std::string& model = message.model && !message.model->empty() ? *message.model : chat.meta.model;
    add(report.total, c);
    add(days[day_of(message.createdAt)], c);
    add(models[model], c);
  }
}

}  // namespace

std::uint32_t usage_period_days(std::optional<std::uint32_t> days) {
  if (!days) return kDefaultDays;
  return std::clamp(*days, std::uint32_t{1}, kMostDays);
}

Result<UsageReport> local_usage_stats(LocalChats& chats, std::uint32_t days, std::int64_t now) {
  const std::int64_t cutoff = now - static_cast<std::int64_t>(days) * kDaySeconds;
  UsageReport report;
  std::map<std::int64_t, UsageRow> by_day;
  std::map<std::string, UsageRow> by_model;
  {
    std::lock_guard lock(chats.mutex);
    auto files = TRY(scan_chats_folder(chats.chats_dir));
    for (const auto& [id, stamp] : files) {
      auto chat = read_chat_file(chats.chats_dir, id);
      if (!chat || !*chat) continue;
      count_chat(**chat, cutoff, report, by_day, by_model);
    }
  }
  for (auto& [day, row] : by_day) {
    row.key = date_text(day);
    report.days.push_back(std::move(row));
  }
  for (auto& [model, row] : by_model) {
    row.key = model;
    report.models.push_back(std::move(row));
  }
  std::ranges::stable_sort(report.models, [](const UsageRow& a, const UsageRow& b) { return tokens(a) > tokens(b); });
  return report;
}

void to_json(json& out, const UsageRow& row) {
  out = json{{"key", row.key}, {"answers", row.answers}, {"input", row.input}, {"output", row.output}, {"cost", row.cost}};
}

void to_json(json& out, const UsageReport& report) {
  out = json{{"total", report.total}, {"days", report.days}, {"models", report.models}};
}

}  // namespace velmo
