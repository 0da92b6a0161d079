// The lines of a text, as views into it.
#pragma once

#include <string_view>
#include <vector>

namespace velmo {

// Whether a carriage return just before a line feed belongs to the line or to the line break.
enum class CarriageReturn { keep, drop };

// The pieces of `text` between line feeds, without them; a final line feed starts no line, so
// an empty text has none.
std::vector<std::string_view> split_lines(std::string_view text, CarriageReturn cr);

}  // namespace velmo
