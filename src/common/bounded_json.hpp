// Reading JSON that comes from outside the program with bounds on its size and nesting. Every
// text that this program did not write itself goes through read_json: page messages, the state
// files of the data directory, messages of other instances. Peers' JSON (HTTP bodies, streamed
// events, extension servers' messages) must come through here too.
//
// Values are copied, compared and written out recursively, so a value nested many thousand
// levels deep would overflow the stack later, far from where it was read; and pretty-printing
// it grows with the square of its depth. The bound is therefore applied while parsing: no value
// deeper than the limit is ever built, and values made by the program itself are shallow by
// construction.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// Containers (objects and arrays) inside one another: the top-level value is level 1.
inline constexpr std::size_t kJsonMaxDepth = 256;

// What a member of the top-level object that nests deeper than the limit does to the read.
enum class DeepMember {
  refuse,  // the whole text is refused
  drop,    // the member is left out and named in JsonRead::dropped; the rest is read
};

struct JsonLimits {
  std::size_t max_bytes;  // a longer text is refused before it is parsed
  std::size_t max_depth = kJsonMaxDepth;
  DeepMember deep_member = DeepMember::refuse;
};

enum class JsonErrorKind { syntax, too_deep, too_large };

struct JsonError {
  JsonErrorKind kind;
  std::string message;  // the parser's own description, or which limit the text broke
};

// A member given more than once in one object; the value read is the last one.
struct RepeatedKey {
  std::vector<std::string> object;  // the object's place: member names (array positions as
                                    // decimal numbers) from the top; empty for the top level
  std::string key;
};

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

}  // namespace velmo
