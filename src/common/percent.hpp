// Percent-encoded text ("%D0%B0" and the like), as links and forms carry it.
#pragma once

#include <string>
#include <string_view>

namespace velmo {

enum class PlusSign { kept, blank };

// The bytes that the text stands for: each "%" with two hex digits becomes that byte; a "%"
// without them stays as it is; with PlusSign::blank (forms) a "+" is a blank. The result may be
// any bytes: read it as UTF-8 only after checking or repairing it.
std::string percent_decode(std::string_view text, PlusSign plus = PlusSign::kept);

}  // namespace velmo
