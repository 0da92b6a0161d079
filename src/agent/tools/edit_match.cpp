/*
 * Searches a text for an old string in passes that grow looser, and builds the edited text from
 * the pieces between the matches. Each pass has three outcomes: an edited text, nothing found, or
 * a failure because the place is ambiguous. Only "nothing found" leads on to the next pass, so a
 * looser pass never overrides an ambiguous stricter one. Offsets point into the unedited text, and
 * inserted text is not searched again. Removing copied line numbers is a separate step that
 * run_edit_tool takes after the passes find nothing, before it matches once more.
 */
#include "agent/tools/edit_match.hpp"

#include "common/unicode.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace velmo::tools {

namespace {

constexpr std::string_view kTolerantNote = " (без учёта пробелов в концах строк)";

std::string repeated_message(std::size_t count, std::string_view note) {
  return fmt::format(
      "old_string встречается {} раз{} — добавьте окружающий текст, чтобы вхождение было одно, или replace_all: true",
      count, note);
}

// Byte offsets of the non-overlapping occurrences of `piece` in `text`, from the left.
std::vector<std::size_t> occurrences(std::string_view text, std::string_view piece) {
  std::vector<std::size_t> found;
  // The search resumes after the whole piece, so "aa" is found once in "aaa". An empty piece would
  // never advance, so callers must rule it out.
  for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size()))
    found.push_back(at);
  return found;
}

// `text` with every bare line feed made CRLF.
std::string with_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    // A feed that already follows a carriage return would get a second one; match_old_string
    // therefore passes only text without carriage returns.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// One line of a text: its first byte, the end of its content (before the line feed and a
// carriage return just before it) and where the next line starts.
struct TextLine {
  std::size_t start = 0;
  std::size_t content_end = 0;
  std::size_t next = 0;
};

std::vector<TextLine> text_lines(std::string_view text) {
  std::vector<TextLine> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      lines.push_back({start, text.size(), text.size()});
      break;
    }
    // The feed > start test keeps an empty line from looking at the byte before its own start. For
    // "a\r\nb" the entries are {0, 1, 3} and {3, 4, 4}.
    std::size_t content_end = feed > start && text[feed - 1] == '\r' ? feed - 1 : feed;
    lines.push_back({start, content_end, feed + 1});
    start = feed + 1;
  }
  return lines;
}

// old_text's lines for the tolerant pass: one final line feed (with a carriage return before
// it) dropped, the rest split at line feeds, each line without white space at its end.
struct OldLines {
  std::vector<std::string_view> lines;
  bool dropped_final_feed = false;
};

OldLines tolerant_old_lines(std::string_view old_text) {
  OldLines old;
  if (old_text.ends_with('\n')) {
    old_text.remove_suffix(1);
    if (old_text.ends_with('\r')) old_text.remove_suffix(1);
    old.dropped_final_feed = true;
  }
  // The piece after the last feed is kept even when empty, so there is at least one line: "a\n\n"
  // gives "a" and "", with the final feed noted in the flag.
  for (;;) {
    std::size_t feed = old_text.find('\n');
    old.lines.push_back(trim_unicode_end(old_text.substr(0, feed)));
    if (feed == std::string_view::npos) break;
    old_text.remove_prefix(feed + 1);
  }
  return old;
}

bool all_empty(const std::vector<std::string_view>& lines) {
  for (std::string_view line : lines)
    if (!line.empty()) return false;
  return true;
}

EditMatch match_ignoring_line_end_blanks(std::string_view text, std::string_view old_text, std::string_view new_text,
                                         bool replace_all) {
  const OldLines old = tolerant_old_lines(old_text);
  // Blank lines alone would match any equally long run of blank lines in the file, so they count
  // as not found.
  if (all_empty(old.lines)) return std::nullopt;
  const std::vector<TextLine> lines = text_lines(text);
  const std::size_t span = old.lines.size();
  auto line_matches = [&](std::size_t i, std::size_t j) {
    const TextLine& line = lines[i];
    return trim_unicode_end(text.substr(line.start, line.content_end - line.start)) == old.lines[j];
  };
  std::vector<std::size_t> starts;
  // Adding span to i, rather than subtracting it from the size, avoids unsigned wraparound when
  // the file has fewer lines than old_text.
  for (std::size_t i = 0; i + span <= lines.size();) {
    std::size_t j = 0;
    while (j < span && line_matches(i + j, j)) ++j;
    if (j < span) {
      ++i;
      continue;
    }
    starts.push_back(i);
    // Skipping the whole match keeps matches from overlapping, which the copying below relies on.
    i += span;
  }
  if (starts.empty()) return std::nullopt;
  if (starts.size() > 1 && !replace_all) return fail(repeated_message(starts.size(), kTolerantNote));
  std::string out;
  std::size_t copied = 0;
  for (std::size_t first : starts) {
    const TextLine& last = lines[first + span - 1];
    out.append(text.substr(copied, lines[first].start - copied));
    out.append(new_text);
    // With old "a\n" and text "a  \nb", copying resumes at "b", so new_text must bring its own
    // line end. Without the final feed it resumes at the matched line's own end.
    copied = old.dropped_final_feed ? last.next : last.content_end;
  }
  out.append(text.substr(copied));
  return out;
}

// The decimal number of `digits` (all digits, at least one); none past 64 bits.
std::optional<std::uint64_t> decimal(std::string_view digits) {
  std::uint64_t value = 0;
  for (char c : digits) {
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently: 18446744073709551615
    // passes, while a last digit of 6 gives none.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

EditMatch replace_exact(std::string_view text, std::string_view old_text, std::string_view new_text, bool replace_all) {
  if (old_text.empty()) return std::nullopt;
  const std::vector<std::size_t> found = occurrences(text, old_text);
  if (found.empty()) return std::nullopt;
  if (found.size() > 1 && !replace_all) return fail(repeated_message(found.size(), ""));
  std::string out;
  out.reserve(text.size() + found.size() * new_text.size());
  std::size_t copied = 0;
  for (std::size_t at : found) {
    out.append(text.substr(copied, at - copied));
    out.append(new_text);
    copied = at + old_text.size();
  }
  out.append(text.substr(copied));
  return out;
}

EditMatch match_old_string(std::string_view text, std::string_view old_text, std::string_view new_text,
                           bool replace_all) {
  // An ambiguous exact match returns its failure here, before the looser passes run.
  std::optional<std::string> replaced = TRY(replace_exact(text, old_text, new_text, replace_all));
  if (replaced) return replaced;
  // One CRLF anywhere is enough, so a file with mixed line ends gets this pass too. new_text goes
  // in unchanged; run_edit_tool has already adapted its line ends.
  bool crlf_file = text.find("\r\n") != std::string_view::npos;
  bool bare_feeds = old_text.find('\n') != std::string_view::npos && old_text.find('\r') == std::string_view::npos;
  if (crlf_file && bare_feeds) {
    replaced = TRY(replace_exact(text, with_crlf(old_text), new_text, replace_all));
    if (replaced) return replaced;
  }
  return match_ignoring_line_end_blanks(text, old_text, new_text, replace_all);
}

std::optional<std::string> strip_line_numbers(std::string_view text) {
  std::string out;
  std::optional<std::uint64_t> previous;
  bool first = true;
  for (;;) {
    std::size_t feed = text.find('\n');
    std::string_view piece = text.substr(0, feed);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    if (!first) out += '\n';
    first = false;
    // Empty lines pass through without touching the last number seen.
    if (!piece.empty()) {
      // For a line of spaces only this is npos, which skips the digit loop and makes the check
      // below reject the text.
      std::size_t digits_at = piece.find_first_not_of(' ');
      std::size_t tab_at = digits_at;
      while (tab_at < piece.size() && is_digit(piece[tab_at])) ++tab_at;
      if (tab_at == digits_at || tab_at >= piece.size() || piece[tab_at] != '\t') return std::nullopt;
      std::optional<std::uint64_t> number = decimal(piece.substr(digits_at, tab_at - digits_at));
      // Numbers must rise but may skip: 7 then 9 is accepted, 7 then 7 is not.
      if (!number || (previous && *number <= *previous)) return std::nullopt;
      previous = number;
      out.append(piece.substr(tab_at + 1));
    }
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  if (!previous) return std::nullopt;
  return out;
}

}  // namespace velmo::tools
