// The memory as text for the model: the about-me text, then a heading and one line per note,
// within a byte budget; and that text put in front of a request's own system text.
#pragma once

#include <optional>
#include <string>

namespace velmo {

struct Memory;

// The memory text; nothing when there is neither about-me text nor a note line. Notes are read
// (under the memory lock) only when `include_notes` is set. Never fails: what cannot be read
// counts as empty.
std::optional<std::string> memory_context(Memory& memory, bool include_notes);

// The memory text and the trimmed system text, joined by a blank line; nothing when both are
// missing or empty.
std::optional<std::string> join_system_parts(const std::optional<std::string>& memory_text,
                                             const std::optional<std::string>& system_text);

}  // namespace velmo
