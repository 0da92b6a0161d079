// Cuts of long texts handed on to a model: tool results, hook outputs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmo {

// `text` when it has at most `n` characters (Unicode scalar values); otherwise its first n/2
// characters, a line that tells how many were left out, and its last n/2 characters. Never cuts
// inside a character.
std::string cut_middle(std::string_view text, std::size_t n);

}  // namespace velmo
