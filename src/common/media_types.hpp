// Media types by file-name extension, from one table shared by everything that guesses a type
// (uploads, attachments). The table is generated at build time from the system's mime.types.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmo {

inline constexpr std::string_view kDefaultMediaType = "application/octet-stream";

// The first type the table lists for `extension` (without its dot), regardless of ASCII case.
std::optional<std::string_view> media_type_for_extension(std::string_view extension);

// The type of a file by the extension of its name: the part after the last ".", unless that
// "." is the name's first character. kDefaultMediaType when there is none or it is unknown.
std::string media_type_from_name(std::string_view file_name);

}  // namespace velmo
