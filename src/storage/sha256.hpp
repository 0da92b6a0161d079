// SHA-256 digests as the program writes them: undo records, trust fingerprints, long names.
#pragma once

#include <string>
#include <string_view>

namespace velmo {

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace velmo
