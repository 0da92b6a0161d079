/*
 * Turns matched lines into the text and counts of a tool's answer. append_content_lines takes one
 * file's matches in ascending order and adds them, with their context, to a list of printed lines.
 * grep_answer joins the front of such a list, stopping at a line limit or a byte limit, whichever
 * comes first, and puts the totals into meta. Line indexes count from 0 inside and from 1 when
 * printed.
 */
#include "agent/tools/grep_output.hpp"

#include "agent/tools/tool_result.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>

namespace velmo::tools {

namespace {

constexpr std::uint64_t kDefaultHeadLimit = 250;
constexpr std::uint64_t kLineCapFactor = 4;
constexpr std::size_t kAnswerBytes = 60000;
constexpr std::size_t kLineChars = 2000;
// Enough bytes for kLineChars characters even when the last of them is cut short.
constexpr std::size_t kLineBytes = kLineChars * 4 + 4;
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Compares before adding, so a huge context size gives the maximum instead of wrapping to a small
// line number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

// Where the line that starts at `offset` ends (its line feed, or the buffer's end).
std::size_t line_end(std::string_view buffer, std::size_t offset) {
  const void* feed = std::memchr(buffer.data() + offset, '\n', buffer.size() - offset);
  return feed ? std::size_t(static_cast<const char*>(feed) - buffer.data()) : buffer.size();
}

// Where the line before the one at `offset` (> 0) starts.
std::size_t previous_line_start(std::string_view buffer, std::size_t offset) {
  std::size_t end = offset - 1;  // its line feed
  // Searches only the bytes before that line feed; including it would find the start of the same
  // line again.
  const void* feed = ::memrchr(buffer.data(), '\n', end);
  return feed ? std::size_t(static_cast<const char*>(feed) - buffer.data()) + 1 : 0;
}

// Appends the line's text without its line end, cut to kLineChars characters.
void append_line_text(std::string& out, std::string_view buffer, std::size_t offset, std::size_t end) {
  std::string_view raw = buffer.substr(offset, end - offset);
  if (raw.ends_with('\r')) raw.remove_suffix(1);
  if (raw.size() <= kLineChars) {
    append_utf8_lossy(out, raw);  // never more characters than bytes
    return;
  }
  // Only the first 8004 bytes are decoded, however long the line is. A character split by that cut
  // lies beyond the 2000 that are kept.
  std::string text = utf8_lossy(raw.substr(0, kLineBytes));
  out += utf8_first_chars(text, kLineChars);
}

std::string shown_line(std::string_view path, char separator, std::uint64_t index, std::string_view buffer,
                       std::size_t offset, std::size_t end, bool numbers) {
  std::string line;
  line.reserve(path.size() + 24 + (end - offset));
  line += path;
  line += separator;
  if (numbers) {
    fmt::format_to(std::back_inserter(line), "{}", index + 1);
    line += separator;
  }
  append_line_text(line, buffer, offset, end);
  return line;
}

}  // namespace

void append_content_lines(std::vector<std::string>& out, std::string_view shown_path, std::string_view buffer,
                          std::span<const MatchedLine> matched, const ContentOptions& options) {
  bool printed = false;
  std::uint64_t last = 0;        // the last line printed
  std::size_t after_last = 0;    // where the line after it starts
  bool lines_left = true;        // whether a line follows the last one printed
  std::size_t next_matched = 0;  // into `matched`: the first one not below the line printed next
  for (const MatchedLine& line : matched) {
    // Clamped at 0, because the unsigned subtraction would wrap for a match near the top: index 1
    // with 3 lines before starts at 0.
    std::uint64_t first = line.index > options.before ? line.index - options.before : 0;
    std::uint64_t end = saturating_add(line.index, options.after);
    std::size_t offset = 0;
    // Overlapping or touching ranges run on without a separator. With one line of context on each
    // side, a match at 4 prints 3 to 5; a match at 7 starts at 6 and continues, while one at 8
    // starts at 7 and gets "--" first.
    if (printed && first <= last + 1) {
      first = last + 1;
      offset = after_last;
      // Nothing new to print: the buffer has ended, or a repeated index already had its whole
      // range printed.
      if (!lines_left || first > end) continue;
    } else {
      if (printed) out.push_back("--");
      offset = line.offset;
      // Only the match's own offset is known, so the context's start is found by stepping back
      // line by line. As k stays above `first`, the offset is above 0, as previous_line_start
      // requires.
      for (std::uint64_t k = line.index; k > first; --k) offset = previous_line_start(buffer, offset);
    }
    for (std::uint64_t k = first; k <= end; ++k) {
      while (next_matched < matched.size() && matched[next_matched].index < k) ++next_matched;
      // A later match that falls inside this one's trailing context is marked ':' here, since it
      // will not be printed again.
      bool is_match = next_matched < matched.size() && matched[next_matched].index == k;
      std::size_t stop = line_end(buffer, offset);
      out.push_back(shown_line(shown_path, is_match ? ':' : '-', k, buffer, offset, stop, options.numbers));
      printed = true;
      last = k;
      after_last = stop + 1;
      // A line feed at the buffer's end opens no further line: for "a\n" the next start is 2,
      // equal to the size, so no empty line is printed.
      lines_left = after_last < buffer.size();
      if (!lines_left) break;
      offset = after_last;
    }
  }
}

// A limit of 0 counts as not given and yields the default.
std::uint64_t grep_head_limit(std::optional<std::uint64_t> given) {
  return given && *given > 0 ? *given : kDefaultHeadLimit;
}

std::uint64_t grep_line_cap(std::uint64_t head_limit) {
  // The division tests for overflow before multiplying; the default of 250 gives 1000.
  return head_limit > kMaxU64 / kLineCapFactor ? kMaxU64 : head_limit * kLineCapFactor;
}

ToolOutput grep_answer(const GrepFound& found, std::uint64_t head_limit, std::string_view no_match_text,
                       std::string_view note) {
  nlohmann::ordered_json meta = {{"files", 0}, {"matches", 0}};
  if (found.lines.empty()) {
    ToolOutput output = tool_text_result(fmt::format("{}{}", no_match_text, note));
    output.meta = std::move(meta);
    return output;
  }
  std::size_t shown = std::size_t(std::min<std::uint64_t>(head_limit, found.lines.size()));
  std::size_t bytes = 0;
  for (std::size_t k = 0; k < shown; ++k) {
    bytes += found.lines[k].size() + 1;
    // Each line counts one extra byte for its line feed. Three lines of 29999 bytes reach 60000
    // after two, which still fits, so the third is cut. The first line is kept even when it alone
    // exceeds the limit.
    if (bytes > kAnswerBytes && k > 0) {
      shown = k;
      break;
    }
  }
  std::string text;
  for (std::size_t k = 0; k < shown; ++k) {
    if (k > 0) text += '\n';
    text += found.lines[k];
  }
  if (shown < found.lines.size())
    text += fmt::format("\n… показано {} строк; уточните поиск или задайте head_limit", shown);
  // Added after the cut, so the note survives however much was dropped and does not count toward
  // the byte limit.
  text += note;
  ToolOutput output = tool_text_result(text);
  meta["files"] = found.files;
  // Never reports fewer matches than files: 3 files with 0 counted matches give 3.
  meta["matches"] = std::max(found.matches, found.files);
  output.meta = std::move(meta);
  return output;
}

}  // namespace velmo::tools
