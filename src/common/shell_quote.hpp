// Quoting for the POSIX shell: one word that the shell reads back as the text unchanged.
#pragma once

#include <string>
#include <string_view>

namespace velmo {

// The text in single quotes, each single quote of it written as '\''.
std::string shell_quote(std::string_view text);

}  // namespace velmo
