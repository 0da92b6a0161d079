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

// A request header that carries percent-encoded text (a file's name or type): the decoded text
// with bytes that are not UTF-8 replaced by U+FFFD; empty when the header is empty or holds
// anything but visible ASCII and tabs.
std::string percent_decoded_header(std::string_view raw);

}  // namespace velmo
