/*
 * Words complaints about unexpected JSON values and turns positional records into keyed objects;
 * invalid_type_text builds on describe_json_value, while record_from_values stands apart.
 */
#include "common/json_complaints.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmo {

std::string describe_json_value(const nlohmann::json& value) {
  using nlohmann::json;
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    // dump adds the quotes and escapes; the replace handler turns invalid UTF-8 into U+FFFD, where
    // the default one would throw while the complaint is being worded.
    case json::value_t::string: return fmt::format("string {}", value.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type_text(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

Result<nlohmann::json> record_from_values(const nlohmann::json& values, std::initializer_list<const char*> keys,
                                          std::string_view name) {
  if (values.empty() || values.size() > keys.size())
    return fail(fmt::format("invalid length {}, expected struct {} with {} elements", values.size(), name, keys.size()));
  nlohmann::json object = nlohmann::json::object();
  auto key = keys.begin();
  // Pairs values with keys by position; the length check above keeps key from running past the
  // last one. With keys a and b, [7] becomes {"a":7}, and b is left absent rather than null.
  for (const nlohmann::json& value : values) object[*key++] = value;
  return object;
}

}  // namespace velmo
