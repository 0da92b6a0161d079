// The Telegram bridge's settings record and its file "telegram.json" in the data directory.
#pragma once

#include "common/result.hpp"
#include "storage/storage.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

// Members in their written order. The default record is the bridge switched off.
struct BotConfig {
  bool enabled = false;
  std::optional<std::int64_t> ownerId{};
  std::optional<std::int64_t> ownerChat{};
  std::optional<std::string> ownerName{};
  std::optional<std::string> bot{};
  std::optional<std::string> chat{};
  std::string model{};
  std::optional<std::string> cwd{};
  std::string mode{};
  std::string detail{};

  bool operator==(const BotConfig&) const = default;
};

// Reads the stored form: one JSON object (members in any order, missing ones at their
// defaults, unknown ones skipped, null only where a member is optional, integers only as plain
// digits within the signed 64-bit range, no member twice), or an array of the values in the
// members' order with missing ones at its end defaulted. Anything else is refused.
[[nodiscard]] Result<BotConfig> parse_bot_config(std::string_view text);

// All ten members in their order, absent ones as null.
nlohmann::ordered_json bot_config_json(const BotConfig& config);

// Writes the file pretty-printed through the atomic writer with the file's private flag. Fails
// with "не удалось сохранить {}: {}".
[[nodiscard]] Status save_telegram_settings(const BotConfig& config, const JsonFile& file);

// The settings at start: the default record when the file is missing or unreadable. A file that
// the reading rules refuse is set aside (".broken-" and the Unix seconds), so that the next save
// does not destroy what it held.
BotConfig load_bot_config(const JsonFile& file);

}  // namespace velmo
