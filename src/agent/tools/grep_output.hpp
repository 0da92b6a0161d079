// What the Grep tool says: a file's matching lines with their context, and the answer made of
// every file's lines, bounded by head_limit and by size.
#pragma once

#include "agent/tools/grep_pattern.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::tools {

struct ToolOutput;

struct ContentOptions {
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  bool numbers = true;
};

// Appends the file's blocks: each matched line with `before` lines above and `after` below, a
// line never twice, "--" between blocks that do not touch. A line reads "{path}:{n}:{text}" when
// it holds a match and "{path}-{n}-{text}" when it is context (without "{n}" and its separator
// when numbers are off); its text without the line end, cut to 2000 characters. `matched` is
// ascending, as matched_lines gives it.
void append_content_lines(std::vector<std::string>& out, std::string_view shown_path, std::string_view buffer,
                          std::span<const MatchedLine> matched, const ContentOptions& options);

// What the search found: the answer's lines in the order files finished, the matching files,
// the total of matches (or of matched lines), and whether any file was up for searching.
struct GrepFound {
  std::vector<std::string> lines;
  std::uint64_t files = 0;
  std::uint64_t matches = 0;
  bool file_seen = false;
};

// head_limit as given: absent or 0 means 250.
std::uint64_t grep_head_limit(std::optional<std::uint64_t> given);

// The search ends after the file that brings the output past this many lines: 4 × head_limit,
// never wrapping past the largest number.
std::uint64_t grep_line_cap(std::uint64_t head_limit);

// The answer: at most head_limit lines and 60000 bytes of them (at least one line), the
// "… показано" line when some were left out, then `note`; meta {"files", "matches"}. With no
// line at all: `no_match_text` and the note.
ToolOutput grep_answer(const GrepFound& found, std::uint64_t head_limit, std::string_view no_match_text,
                       std::string_view note);

}  // namespace velmo::tools
