// Reading one JSON text from outside the program into a tree, within the bounds of
// common/bounded_json.hpp. A header of its own because the tree is held by value: its includers
// need the whole JSON header, the readers in place do not.
#pragma once

#include "common/bounded_json.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

struct JsonRead {
  nlohmann::json value;
  std::vector<std::string> dropped;   // top-level members left out for their depth, in text order
  std::vector<RepeatedKey> repeated;  // in text order
};

// Parses one JSON text (white space around it allowed, nothing else; strings must be UTF-8).
// Fails with `too_large` for a text longer than limits.max_bytes, with `too_deep` when a container
// would nest deeper than limits.max_depth (unless it lies in a top-level member that
// DeepMember::drop leaves out), else with `syntax` for text that is not JSON.
[[nodiscard]] std::expected<JsonRead, JsonError> read_json(std::string_view text, const JsonLimits& limits);

// read_json for texts that may hold secrets (files with keys and tokens): a syntax error's
// message names the line, the column and what was expected, but never quotes the text read, as
// the parser's own message does ("last read: '…'").
[[nodiscard]] std::expected<JsonRead, JsonError> read_json_unquoted(std::string_view text, const JsonLimits& limits);

}  // namespace velmo
