// The JSON reader's words for a value it did not expect, shared by the command arguments and the
// records read from files, so that every rejection reads alike.
#pragma once

#include "common/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <initializer_list>
#include <string>
#include <string_view>

namespace velmo {

// How a value shows in a complaint ("integer `5`", "string \"x\"", "map").
std::string describe_json_value(const nlohmann::json& value);

// "invalid type: {value described}, expected {expected}"
std::string invalid_type_text(const nlohmann::json& value, std::string_view expected);

// A record written as an array of its values in the order of `keys` (fewer is allowed), as the
// object with those keys; an empty or longer array is refused with "invalid length {n},
// expected struct {name} with {keys} elements".
[[nodiscard]] Result<nlohmann::json> record_from_values(const nlohmann::json& values,
                                                        std::initializer_list<const char*> keys,
                                                        std::string_view name);

}  // namespace velmo
