// The title rules over UTF-8 text. The three regular expressions are RE2 (linear time on
// whatever a model writes), compiled once and shared read-only; RE2's own \s is ASCII, so white
// space is spelled out as the Unicode White_Space property.
#include "titles/title_text.hpp"

#include "common/unicode.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cassert>
#include <cstddef>
#include <string>

namespace velmo {

namespace {

// Unicode White_Space: the control characters among it, and the separators (Zs, Zl, Zp).
constexpr std::string_view kSpace = R"([\t\n\x0B\f\r\x{85}\p{Z}])";

// A label goes only when a colon or dash follows it: "Title — Flask" becomes "Flask", while "Тема
// разговора" stays whole. kSpace is passed as a format argument, so fmt does not read the braces
// inside it as placeholders.
const RE2& label_pattern() {
  static const RE2 pattern(
      fmt::format("(?i)^{0}*(название( чата)?|заголовок|тема|title|chat title|topic){0}*[:：—-]{0}*", kSpace));
  assert(pattern.ok());
  return pattern;
}

const RE2& space_run_pattern() {
  static const RE2 pattern(fmt::format("{}+", kSpace));
  assert(pattern.ok());
  return pattern;
}

// (?s) lets the dot cross line feeds, and the lazy .*? stops at the nearest closing tag, so text
// between two blocks survives. A block without its closing tag does not match and stays.
const RE2& think_pattern() {
  static const RE2 pattern("(?s)<think>.*?</think>");
  assert(pattern.ok());
  return pattern;
}

// `length` is the size in bytes of the matched character and is written only when the result is
// true. Bytes that do not decode count as outside the set.
bool contains(std::u32string_view set, std::string_view text, std::size_t at, std::size_t& length) {
  auto decoded = utf8_decode(text, at);
  if (!decoded || set.find(decoded->code_point) == std::u32string_view::npos) return false;
  length = decoded->length;
  return true;
}

std::string_view strip_start(std::string_view text, std::u32string_view set) {
  std::size_t length = 0;
  while (contains(set, text, 0, length)) text.remove_prefix(length);
  return text;
}

// The loop walks back by whole characters, so a multi-byte mark such as "»" is removed in one
// piece. It ends at the first character outside the set or when nothing more decodes.
std::string_view strip_end(std::string_view text, std::u32string_view set) {
  while (auto decoded = utf8_decode_before(text, text.size())) {
    if (set.find(decoded->code_point) == std::u32string_view::npos) break;
    text.remove_suffix(decoded->length);
  }
  return text;
}

// The sets are UTF-32 so that each mark is one element; in UTF-8 a search could match a single
// byte of another character.
constexpr std::u32string_view kTitleQuotes = U" \t\"'`«»“”„*_";
constexpr std::u32string_view kListMarks = U"#*-• ";
// Question and exclamation marks are not in the set, so a title may end with them.
constexpr std::u32string_view kClosingMarks = U" .…;:,";
constexpr std::u32string_view kCutMarks = U" ,;:—-";

// The first line with text on it, trimmed; empty when there is none.
std::string_view first_text_line(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trim_unicode(text.substr(0, end));
    if (!line.empty()) return line;
    // This exit must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing
    // and repeat the loop for ever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

// At most kTitleMaxChars characters: cut at the last blank when at least 21 characters stay
// before it, then without a dangling separator.
std::string cut_title(std::string title) {
  if (utf8_char_count(title) <= kTitleMaxChars) return title;
  std::string_view head = utf8_first_chars(title, kTitleMaxChars);
  const std::size_t blank = head.rfind(' ');
  // If the last blank among the first 60 characters has only 10 characters before it, the cut
  // stays at 60, inside the long word, instead of leaving a tiny title.
  if (blank != std::string_view::npos && utf8_char_count(head.substr(0, blank)) >= 21) head = head.substr(0, blank);
  return std::string(strip_end(head, kCutMarks));
}

// A word starts at each change from white space to something else. A byte that does not decode
// counts as part of a word and moves the position by 1, so the loop reaches the end on broken text
// too.
std::size_t word_count(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  std::size_t at = 0;
  while (at < text.size()) {
    auto decoded = utf8_decode(text, at);
    const bool space = decoded && is_unicode_space(decoded->code_point);
    if (!space && !in_word) ++words;
    in_word = !space;
    at += decoded ? decoded->length : 1;
  }
  return words;
}

bool is_word_char(char32_t c) { return is_unicode_letter(c) || is_unicode_digit(c); }

}  // namespace

std::string_view trim_title(std::string_view text) { return strip_end(strip_start(text, kTitleQuotes), kTitleQuotes); }

// The order matters, as "## **Название:** «ремонт  крыши»." shows: the list marks go first so that
// the label stands at the start and can match, leaving "** «ремонт  крыши».". The later steps give
// "Ремонт крыши".
std::string clean_title(std::string_view text) {
  std::string_view line = strip_start(first_text_line(text), kListMarks);
  if (line.empty()) return {};
  std::string title(line);
  RE2::Replace(&title, label_pattern(), "");
  // Quotes are trimmed twice because punctuation may hide them: in "крыши»." the full stop has to
  // go before the "»" can.
  title = std::string(trim_title(strip_end(trim_title(title), kClosingMarks)));
  // Runs are collapsed before cut_title counts, so surplus white space does not cost title
  // characters.
  RE2::GlobalReplace(&title, space_run_pattern(), " ");
  title = capitalize_first(title);
  return cut_title(std::move(title));
}

// For example, "Fix-this, NOW!" gives "fix this now".
std::string normalize_words(std::string_view text) {
  const std::string lower = unicode_lower(text);
  std::string out;
  out.reserve(lower.size());
  bool pending_blank = false;
  std::size_t at = 0;
  while (at < lower.size()) {
    auto decoded = utf8_decode(lower, at);
    const std::size_t length = decoded ? decoded->length : 1;
    if (decoded && is_word_char(decoded->code_point)) {
      // The blank is added only when another word follows, so the result has none at either end.
      if (pending_blank && !out.empty()) out += ' ';
      pending_blank = false;
      out.append(lower, at, length);
    } else {
      pending_blank = true;
    }
    at += length;
  }
  return out;
}

// Titles are compared with the message as normalized words, so case and punctuation do not hide a
// repetition. "Привет" for the message "привет!" is allowed, as 1 word is below 7; a message of 7
// words repeated as its own title is refused.
bool title_is_usable(std::string_view title, std::string_view message) {
  if (utf8_char_count(title) < 2) return false;
  if (word_count(title) > 9) return false;
  const std::string normal_title = normalize_words(title);
  // A title of punctuation alone, such as "?!", passes the length test but has no words and is
  // refused here.
  if (normal_title.empty()) return false;
  const std::string normal_message = normalize_words(message);
  if (normal_title != normal_message) return true;
  return word_count(normal_message) < 7;
}

std::string remove_think_blocks(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, think_pattern(), "");
  return out;
}

}  // namespace velmo
