// The JSON reader's words for a value it did not expect, shared by the command arguments and the
// records read from files, so that every rejection reads alike.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace velmo {

// How a value shows in a complaint ("integer `5`", "string \"x\"", "map").
std::string describe_json_value(const nlohmann::json& value);

// "invalid type: {value described}, expected {expected}"
std::string invalid_type_text(const nlohmann::json& value, std::string_view expected);

}  // namespace velmo
