// UTF-8 in one place: checking and repairing text from outside (paths, process output, streamed
// bodies) and the character-level cuts and counts that messages and names need.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

// Whether `bytes` is well-formed UTF-8: no overlong forms, surrogates, code points past U+10FFFF
// or characters cut short.
bool is_valid_utf8(std::string_view bytes);

// Length of the longest prefix of `bytes` that is well-formed UTF-8.
std::size_t valid_utf8_prefix(std::string_view bytes);

// Returns `bytes` with each maximal invalid subpart replaced by one U+FFFD, the Unicode
// standard's recommended repair: a character cut short becomes one U+FFFD, and a byte that can
// begin no character (or is not the next byte its lead allows) becomes one of its own.
std::string utf8_lossy(std::string_view bytes);

// Appends the repaired form of `bytes` (as utf8_lossy) to `out`.
void append_utf8_lossy(std::string& out, std::string_view bytes);

// Appends the UTF-8 form of the code point `c`; nothing for a value past U+10FFFF.
void append_code_point(std::string& out, char32_t c);

// Number of bytes (0 to 3) at the end of `bytes` that begin a character and could still be
// completed by the bytes that follow: a character cut between two pieces of a stream.
std::size_t utf8_unfinished_tail(std::string_view bytes);

// Text that arrives in pieces (a pipe, a socket): each piece is repaired as utf8_lossy, except
// that a character cut at its end waits for the next piece.
class Utf8StreamDecoder {
 public:
  std::string push(std::string_view piece);
  // What is still held back, repaired (a character cut short becomes U+FFFD); empty when none.
  std::string finish();

 private:
  std::string m_pending;
};

// Character-level operations. They never split a character of well-formed text; in text that
// is not UTF-8, every byte that is not a continuation byte (10xxxxxx) counts as a character.

// Number of characters (code points) in `text`.
std::size_t utf8_char_count(std::string_view text);

// The first at most `limit` characters of `text`.
std::string_view utf8_first_chars(std::string_view text, std::size_t limit);

// The first `n` characters of `text` and "…" when it has more; else the text itself.
std::string truncate_chars(std::string_view text, std::size_t n);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end inside a
// character.
std::string_view utf8_cut_bytes(std::string_view text, std::size_t max_bytes);

// Number of continuation bytes (at most 3) at the start of `text`: what is left of a character
// whose first bytes were cut off when `text` was taken from the end of a longer text.
std::size_t utf8_partial_head(std::string_view text);

struct Utf8Char {
  char32_t code_point;
  std::size_t length; // in bytes, 1 to 4

  bool operator==(const Utf8Char&) const = default;
};

// Decodes the character that starts at byte `at`; nothing when no well-formed character starts
// there (or `at` is past the end).
std::optional<Utf8Char> utf8_decode(std::string_view text, std::size_t at);

// Decodes the character that ends just before byte `end`; nothing when the bytes before `end` do
// not end a well-formed character.
std::optional<Utf8Char> utf8_decode_before(std::string_view text, std::size_t end);

} // namespace velmo
