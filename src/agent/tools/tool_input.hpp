// Readers of the fields of a tool call's JSON input, with the forgiving rules the model's calls
// need (numbers sent as text, fractions, blank strings).
#pragma once

#include "common/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::tools {

// The member `key` when the input is an object whose member is a string that is not blank after
// trimming white space; the string itself, untrimmed. Fails with "не задано поле «{key}»".
[[nodiscard]] Result<std::string> json_required_str(const nlohmann::json& input, std::string_view key);

// An unsigned number from the member `key`: a JSON number (a fraction is cut toward zero, a value
// past the 64-bit range saturates, a negative one gives none) or a text of decimal digits with an
// optional leading "+" (trimmed; anything else, or an overflow, gives none).
std::optional<std::uint64_t> json_get_u64(const nlohmann::json& input, std::string_view key);

// True only for JSON true and for the JSON string "true" exactly.
bool json_get_flag(const nlohmann::json& input, std::string_view key);

}  // namespace velmo::tools
