// The Grep tool's expression: compiled once per call (or taken as plain text when it is no
// expression), then searched by one matcher per thread over whole file buffers.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace velmo::tools {

struct GrepPattern {
  std::string expression;  // what the engine compiles: the pattern in multi-line mode
  bool case_insensitive = false;
  bool multiline = false;  // "." also matches a line feed
  // The note for the answer when the pattern was not an expression and is searched as text.
  std::string note;
  // Not empty when every match is exactly this text: searched without the engine.
  std::string literal;
  // Not empty when every match contains this text: a file without it has no match.
  std::string required;
  // Whether the expression can match the empty text after a file's final line feed, where no
  // line is.
  bool matches_after_last_line = false;
};

// The pattern with "^"/"$" at every line and "." across lines only with `multiline`. A pattern
// that does not compile is searched as plain text, with the note; when even that fails:
// "неверное регулярное выражение: {}" with the first error.
[[nodiscard]] Result<GrepPattern> compile_grep_pattern(std::string_view pattern, bool case_insensitive, bool multiline);

// The text a pattern stands for when it holds no metacharacter once its escapes of punctuation
// are read ("a\.b" is "a.b"); empty when it is an expression.
std::string plain_text_of(std::string_view pattern);

// A text that every match of the expression contains (the longest run of literal characters
// that the whole expression requires), or empty when none is found cheaply.
std::string required_text_of(std::string_view pattern);

// Where a match lies in the searched buffer.
struct MatchSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// One thread's matcher: its own compiled expression, since one object shares its state behind
// a lock. Matches that start after a buffer's final line feed (or in an empty buffer) are not
// matches: no line holds them.
class GrepMatcher {
 public:
  explicit GrepMatcher(const GrepPattern& pattern);
  GrepMatcher(GrepMatcher&&) noexcept;
  ~GrepMatcher();

  // Whether the buffer holds a match.
  bool any(std::string_view buffer);
  // The leftmost match that starts at or after `from`; false when there is none.
  bool find(std::string_view buffer, std::size_t from, MatchSpan& match);
  // The non-overlapping matches.
  std::uint64_t count(std::string_view buffer);

 private:
  bool may_match(std::string_view buffer) const;
  bool find_raw(std::string_view buffer, std::size_t from, MatchSpan& match);

  const GrepPattern* m_pattern;
  std::unique_ptr<re2::RE2> m_re;  // none for a plain-text pattern
};

// A line that holds the start of at least one match: its 0-based index and where it starts.
struct MatchedLine {
  std::uint64_t index = 0;
  std::size_t offset = 0;
};

// The lines in which the buffer's non-overlapping matches start, ascending, each once.
std::vector<MatchedLine> matched_lines(GrepMatcher& matcher, std::string_view buffer);

}  // namespace velmo::tools
