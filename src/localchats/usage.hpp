// Usage statistics: the replies, tokens and cost of the stored chats over the last days, per UTC
// day and per model, computed on demand from the chat files.
#pragma once

#include "common/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmo {

struct LocalChats;

struct UsageRow {
  std::string key;  // the UTC date "YYYY-MM-DD", the model id, or "" for the total
  std::uint64_t answers = 0;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  double cost = 0;

  bool operator==(const UsageRow&) const = default;
};

struct UsageReport {
  UsageRow total;
  std::vector<UsageRow> days;    // days with a counted reply, in date order
  std::vector<UsageRow> models;  // by input + output, largest first; equal sums by id

  bool operator==(const UsageReport&) const = default;
};

// The period the command asks for: 30 days when none is given, at least 1 and at most 365.
std::uint32_t usage_period_days(std::optional<std::uint32_t> days);

// Sums the assistant replies created at or after `now` − `days` × 86400, archived chats included,
// holding the store lock throughout. A reply counts when it has usage or holds text or blocks; one
// without usage adds no tokens. Unreadable chats and usage values count as nothing; fails only
// with "не удалось прочитать папку чатов: {}".
[[nodiscard]] Result<UsageReport> local_usage_stats(LocalChats& chats, std::uint32_t days, std::int64_t now);

void to_json(nlohmann::json& out, const UsageRow& row);
void to_json(nlohmann::json& out, const UsageReport& report);

}  // namespace velmo
