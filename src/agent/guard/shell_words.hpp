// The words of a simple command as the shell forms them before it runs anything: quotes removed,
// $'…' decoded, braces expanded; each byte marked with how it was written, so that the guard
// knows which braces, parentheses and pattern characters still mean something to the shell.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::guard {

// How a byte of a word was written.
inline constexpr char kPlainMark = 'u';     // unquoted: keeps its meaning to the shell
inline constexpr char kQuotedMark = 'q';    // quoted or escaped: stands for itself
inline constexpr char kExpansionMark = 'x'; // inside $(…), `…`, ${…}, <(…) or >(…)

struct MarkedWord {
  std::string text;
  std::string marks; // one mark per byte of `text`
  bool quoted = false;
  std::size_t quote_offset = 0; // where in `text` the first quoted part begins (when quoted)

  bool plain_at(std::size_t at) const { return at < marks.size() && marks[at] == kPlainMark; }
};

// The words of a command line's simple command, as split_words gives them, with brace expansion
// done (a{b,c} → ab ac; {1..3} → 1 2 3), at most 256 words from one written word.
std::vector<MarkedWord> split_marked_words(std::string_view text);

// The text of an ANSI-C quoted part: `body` is what stands between $' and the closing quote.
std::string decode_ansi_c(std::string_view body);

// Where the $'…' part that begins at `dollar` ends (just past its closing quote, or the end).
std::size_t ansi_c_quote_end(std::string_view text, std::size_t dollar);

// Where the ( that opens a command substitution at `open` ($(…), <(…), >(…)) is closed: the
// index of its ), or the end of the text. Quotes, escapes, nested substitutions and the patterns
// of a case inside it are read as the shell reads them, so a quoted or escaped ) does not close it.
std::size_t substitution_end(std::string_view text, std::size_t open);

// Where a backquoted substitution that begins at `tick` ends: the index of its closing `, or the
// end of the text; a backslash escapes the character after it.
std::size_t backquote_end(std::string_view text, std::size_t tick);

// The words with each unquoted ( and ) as a word of its own, as the shell reads them: `(rm x)`,
// `f(){`, `x)rm`. A NAME=( … ) array stays one word; so do patterns such as !(x).
std::vector<MarkedWord> separate_parentheses(std::vector<MarkedWord> words);

} // namespace velmo::guard
