// File bytes as text for the tools: decoding, line endings, and the numbered lines in which the
// tools show file text to the model.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace velmo::tools {

// The bytes as text: a leading UTF-8 byte-order mark dropped, invalid sequences replaced by
// U+FFFD. Fails with "{path} — не текстовый файл" when a zero byte is among the first 8192 bytes
// after the mark.
[[nodiscard]] Result<std::string> decode_text_file(const std::filesystem::path& path, std::string_view bytes);

// The UTF-8 byte-order mark.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The bytes after a leading byte-order mark, as they are, for a change that must keep every other
// byte: fails like decode_text_file for a binary file, and with "файл не в UTF-8: правка изменила
// бы другие байты" when they are not valid UTF-8 (their text would need U+FFFD in places).
[[nodiscard]] Result<std::string_view> exact_text_of_file(const std::filesystem::path& path, std::string_view bytes);

// Whether the text has CRLF line ends: at least one CRLF, and CRLFs are at least half of its
// line feeds.
bool is_crlf_text(std::string_view text);

// The text with every line end made CRLF (existing CRLFs are not doubled).
std::string to_crlf(std::string_view text);

// One line in the numbered format: the 1-based number right-aligned in six columns, a tab, the
// line without its trailing carriage returns, cut to 2000 characters and "…" when longer, a line
// feed.
std::string numbered_line(std::uint64_t number, std::string_view line);

// The numbered lines of the text after its first `skip` lines, numbered as in the text. Lines
// are the pieces between line feeds; a final line feed starts no extra line.
std::string collect_capped_lines(std::string_view text, std::size_t skip);

// The first four items joined with ", ", and " и др." when there are more.
std::string list_preview(std::span<const std::string> items);

}  // namespace velmo::tools
