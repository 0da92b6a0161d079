// Text from outside (paths, process output) made valid UTF-8 for messages and JSON.
#pragma once

#include <string>
#include <string_view>

namespace velmo {

// Returns `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

} // namespace velmo
