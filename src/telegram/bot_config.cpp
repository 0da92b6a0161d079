// Reading and writing "telegram.json".
#include "telegram/bot_config.hpp"

#include "common/read_json.hpp"
#include "storage/stored_file.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace velmo {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The order is part of the stored format: an array's values are matched to these names by
// position, and the cases of read_member use the same positions. Moving a name would change what
// an existing array means.
constexpr std::string_view kMembers[] = {"enabled", "ownerId", "ownerChat", "ownerName", "bot",
                                         "chat",    "model",   "cwd",       "mode",      "detail"};

std::string wrong_type(std::string_view key, std::string_view expected) {
  return fmt::format("поле `{}`: ожидается {}", key, expected);
}

// The readers assign `out` only once the type is accepted, so a refused value leaves the field as
// it was.
Status read_bool(const json& value, std::string_view key, bool& out) {
  if (!value.is_boolean()) return fail(wrong_type(key, "true или false"));
  out = value.get<bool>();
  return {};
}

Status read_text(const json& value, std::string_view key, std::string& out) {
  if (!value.is_string()) return fail(wrong_type(key, "строка"));
  out = value.get<std::string>();
  return {};
}

// Null and an empty string stay distinct: null clears the optional, while "" is stored as a
// present, empty text.
Status read_optional_text(const json& value, std::string_view key, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (!value.is_string()) return fail(wrong_type(key, "строка или null"));
  out = value.get<std::string>();
  return {};
}

// Plain digits with an optional minus sign only: the parser keeps those as integers, and a
// fraction or an exponent as a floating-point number.
Status read_optional_i64(const json& value, std::string_view key, std::optional<std::int64_t>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (value.is_number_unsigned()) {
    // The parser keeps integers without a minus sign as unsigned. 9223372036854775807 passes; one
    // more is refused here, since the cast would turn it into a negative number.
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail(wrong_type(key, "64-битное целое число"));
    out = static_cast<std::int64_t>(value.get<std::uint64_t>());
    return {};
  }
  // From parsed text only negative integers get past this check; 1.0 and 1e3 are floating-point
  // and are refused.
  if (!value.is_number_integer()) return fail(wrong_type(key, "целое число или null"));
  out = value.get<std::int64_t>();
  return {};
}

// The member at position `index` of the record's order.
Status read_member(BotConfig& config, std::size_t index, const json& value) {
  std::string_view key = kMembers[index];
  // Both callers keep `index` below the number of names, so the default case stands for position
  // 9, `detail`.
  switch (index) {
    case 0: return read_bool(value, key, config.enabled);
    case 1: return read_optional_i64(value, key, config.ownerId);
    case 2: return read_optional_i64(value, key, config.ownerChat);
    case 3: return read_optional_text(value, key, config.ownerName);
    case 4: return read_optional_text(value, key, config.bot);
    case 5: return read_optional_text(value, key, config.chat);
    case 6: return read_text(value, key, config.model);
    case 7: return read_optional_text(value, key, config.cwd);
    case 8: return read_text(value, key, config.mode);
    default: return read_text(value, key, config.detail);
  }
}

std::optional<std::size_t> member_index(std::string_view key) {
  for (std::size_t i = 0; i < std::size(kMembers); ++i)
    if (kMembers[i] == key) return i;
  return std::nullopt;
}

// Parses the text, refusing a member given twice in the top-level object (the parser itself
// would keep the last one silently).
Result<json> parse_without_repeats(std::string_view text) {
  auto read = read_json(text, {.max_bytes = kStateFileMaxBytes});
  if (!read) return fail(std::move(read.error().message));
  // This runs before unknown members are skipped, so an unknown name given twice at the top level
  // is refused as well.
  for (const RepeatedKey& repeated : read->repeated) {
    if (repeated.object.empty()) return fail(fmt::format("поле `{}` указано дважды", repeated.key));
  }
  return std::move(read->value);
}

Result<BotConfig> from_object(const json& object) {
  BotConfig config;
  for (const auto& [key, value] : object.items()) {
    auto index = member_index(key);
    // The value of an unknown member is not checked, and since the record has no place for it, the
    // next save drops it.
    if (!index) continue;
    TRY(read_member(config, *index, value));
  }
  return config;
}

Result<BotConfig> from_array(const json& array) {
  // The limit also keeps every index passed to read_member inside kMembers.
  if (array.size() > std::size(kMembers))
    return fail(fmt::format("ожидается не больше {} значений", std::size(kMembers)));
  BotConfig config;
  // For example, [true, 42] sets `enabled` to true and `ownerId` to 42, and the other eight
  // members keep their defaults.
  for (std::size_t i = 0; i < array.size(); ++i) TRY(read_member(config, i, array[i]));
  return config;
}

ordered_json optional_json(const auto& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

Result<BotConfig> parse_bot_config(std::string_view text) {
  json value = TRY(parse_without_repeats(text));
  if (value.is_object()) return from_object(value);
  if (value.is_array()) return from_array(value);
  return fail("ожидается объект настроек");
}

ordered_json bot_config_json(const BotConfig& config) {
  // ordered_json keeps the order of insertion, so these assignments fix the order in the file. The
  // names must match kMembers exactly, or a saved member would be skipped as unknown when read
  // back.
  ordered_json out = ordered_json::object();
  out["enabled"] = config.enabled;
  out["ownerId"] = optional_json(config.ownerId);
  out["ownerChat"] = optional_json(config.ownerChat);
  out["ownerName"] = optional_json(config.ownerName);
  out["bot"] = optional_json(config.bot);
  out["chat"] = optional_json(config.chat);
  out["model"] = config.model;
  out["cwd"] = optional_json(config.cwd);
  out["mode"] = config.mode;
  out["detail"] = config.detail;
  return out;
}

Status save_telegram_settings(const BotConfig& config, const JsonFile& file) {
  return save_json_value(file, bot_config_json(config));
}

BotConfig load_bot_config(const JsonFile& file) {
  // FinalLink::own matches how save_json_value treats a link, so loading and saving reach the same
  // file.
  auto bytes = read_stored_file(file.path, kStateFileMaxBytes, FinalLink::own);
  // A missing file and a failed read both end here with the file left in place; only text that was
  // read and then refused by parse_bot_config is set aside.
  if (!bytes || !*bytes) return {};
  auto config = parse_bot_config(**bytes);
  if (config) return *config;
  set_aside_corrupt_file(file.path);
  return {};
}

}  // namespace velmo
