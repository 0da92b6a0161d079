/*
 * Compares two texts line by line and returns a JSON summary with the change counts and a unified
 * diff cut to a line limit. The texts are split into views, edit_script turns these into a list of
 * kept, removed and added lines, render groups that list into hunks, and clip_lines shortens the
 * result. The script holds only indices into the two line lists, so the lists and the texts behind
 * them must stay alive until rendering ends.
 */
#include "agent/tools/unified_diff.hpp"

#include "agent/tools/tool_paths.hpp"

#include <dtl/dtl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmo::tools {

namespace {

constexpr std::size_t kContext = 3;
constexpr std::string_view kNoNewline = "\\ No newline at end of file\n";

enum class Op { keep, remove, add };

// The index an operation does not use is filled with 0, which is also a valid line, so check `op`
// before reading either one.
struct Edit {
  Op op;
  std::size_t old_index;  // for keep and remove
  std::size_t new_index;  // for keep and add
};

// Lines with their line feeds; a last line without one is a line too.
std::vector<std::string_view> split_keeping_ends(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return lines;
}

// A shortest edit script from `a` to `b` over line identifiers (equal lines, equal identifiers).
std::vector<Edit> edit_script(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // One map serves both sides, so a line gets the same number wherever it occurs: x, y, x against
  // y, z becomes 0, 1, 0 against 1, 2. The keys include the line feed, so a last line that gains
  // or loses its line feed counts as changed.
  std::unordered_map<std::string_view, std::int64_t> ids;
  auto identify = [&ids](const std::vector<std::string_view>& lines) {
    std::vector<std::int64_t> out;
    out.reserve(lines.size());
    for (std::string_view line : lines) out.push_back(ids.try_emplace(line, static_cast<std::int64_t>(ids.size())).first->second);
    return out;
  };
  std::vector<std::int64_t> ia = identify(a), ib = identify(b);
  std::vector<Edit> script;
  // With one side empty the script is plain removals or plain additions, and with both empty it
  // has no entries.
  if (ia.empty() || ib.empty()) {
    for (std::size_t i = 0; i < ia.size(); ++i) script.push_back({Op::remove, i, 0});
    for (std::size_t j = 0; j < ib.size(); ++j) script.push_back({Op::add, 0, j});
    return script;
  }
  dtl::Diff<std::int64_t, std::vector<std::int64_t>> diff(ia, ib);
  diff.compose();
  for (const auto& [id, info] : diff.getSes().getSequence()) {
    (void)id;
    // The library counts lines from 1, hence the - 1; only the index of a side that holds the line
    // is used.
    if (info.type == dtl::SES_COMMON)
      script.push_back({Op::keep, static_cast<std::size_t>(info.beforeIdx - 1), static_cast<std::size_t>(info.afterIdx - 1)});
    else if (info.type == dtl::SES_DELETE)
      script.push_back({Op::remove, static_cast<std::size_t>(info.beforeIdx - 1), 0});
    else
      script.push_back({Op::add, 0, static_cast<std::size_t>(info.afterIdx - 1)});
  }
  return script;
}

// "first,count", "first" alone when the count is 1, the line before the range when it is 0.
std::string hunk_range(std::size_t first, std::size_t count) {
  // `first` is the number of lines before the hunk, counted from 0. With first = 4, three lines
  // give "5,3", one gives "5" and none gives "4,0".
  if (count == 1) return fmt::format("{}", first + 1);
  if (count == 0) return fmt::format("{},0", first);
  return fmt::format("{},{}", first + 1, count);
}

void append_line(std::string& out, char prefix, std::string_view line) {
  out += prefix;
  out += line;
  // Only the last line of a text can lack its line feed. Adding one here keeps the next diff line
  // from running into it, and the marker records that it was not in the text.
  if (!line.ends_with('\n')) {
    out += '\n';
    out += kNoNewline;
  }
}

bool is_change(const Edit& edit) { return edit.op != Op::keep; }

// Each pass of the outer loop writes one hunk and moves `at` past it. Equal texts never reach the
// file header, so their diff is empty.
std::string render(const std::vector<Edit>& script, const std::vector<std::string_view>& a,
                   const std::vector<std::string_view>& b, const std::string& shown) {
  std::string out;
  std::size_t at = 0, old_line = 0, new_line = 0;  // lines of each side before `at`
  while (at < script.size()) {
    auto change = std::find_if(script.begin() + static_cast<std::ptrdiff_t>(at), script.end(), is_change);
    if (change == script.end()) break;
    std::size_t first = static_cast<std::size_t>(change - script.begin());
    // The inner min stops the unsigned subtraction from wrapping near the top: a change at 10
    // starts the hunk at 7, a change at 1 starts it at 0.
    std::size_t start = std::max(at, first - std::min(first, kContext));
    // The hunk runs on while at most 2 × kContext equal lines lie before the next change.
    std::size_t last = first;
    // `last` moves with each change found, so close changes chain into one hunk. After a change at
    // 10, one at 17 (six equal lines between) joins it; one at 18 gets its own hunk, as the first
    // ends after 13 and the next starts at 15.
    for (std::size_t i = first + 1; i < script.size() && i - last <= 2 * kContext + 1; ++i)
      if (is_change(script[i])) last = i;
    std::size_t end = std::min(script.size(), last + 1 + kContext);
    // Brings both counters up to the hunk's start before its header is made; equal lines advance
    // the two sides together.
    for (std::size_t i = at; i < start; ++i) ++old_line, ++new_line;  // only equal lines lie there
    std::size_t old_count = 0, new_count = 0;
    // The body is gathered first because the hunk header before it needs the final line counts.
    std::string body;
    for (std::size_t i = start; i < end; ++i) {
      const Edit& edit = script[i];
      if (edit.op == Op::keep) {
        append_line(body, ' ', a[edit.old_index]);
        ++old_count, ++new_count;
      } else if (edit.op == Op::remove) {
        append_line(body, '-', a[edit.old_index]);
        ++old_count;
      } else {
        append_line(body, '+', b[edit.new_index]);
        ++new_count;
      }
    }
    if (out.empty()) out = fmt::format("--- {}\n+++ {}\n", shown, shown);
    out += fmt::format("@@ -{} +{} @@\n", hunk_range(old_line, old_count), hunk_range(new_line, new_count));
    out += body;
    old_line += old_count, new_line += new_count;
    at = end;
  }
  return out;
}

// The first `limit` lines of the rendered diff, joined without a final line feed, and whether any
// were left out.
std::pair<std::string, bool> clip_lines(std::string_view diff, std::size_t limit) {
  std::size_t kept = 0, at = 0;
  while (at < diff.size() && kept < limit) {
    std::size_t end = diff.find('\n', at);
    if (end == std::string_view::npos) end = diff.size();
    // For a last line without a line feed this lands one past the end, which is why the cut below
    // takes the smaller of the two. A diff of exactly `limit` lines leaves nothing over and is not
    // marked as clipped.
    at = end + 1;
    ++kept;
  }
  bool clipped = at < diff.size();
  std::string_view head = diff.substr(0, std::min(at, diff.size()));
  if (head.ends_with('\n')) head.remove_suffix(1);
  return {std::string(head), clipped};
}

}  // namespace

nlohmann::ordered_json unified_diff(const std::filesystem::path& path, std::optional<std::string_view> old_text,
                                    std::string_view new_text) {
  // A missing old text is compared as an empty one; only "created" tells the two apart.
  std::vector<std::string_view> a = split_keeping_ends(old_text.value_or("")), b = split_keeping_ends(new_text);
  std::vector<Edit> script = edit_script(a, b);
  // Counted from the whole script, so the totals stay right when the diff text is clipped. The
  // line limit, by contrast, also covers the file and hunk headers.
  std::size_t added = 0, removed = 0;
  for (const Edit& edit : script) {
    if (edit.op == Op::add) ++added;
    if (edit.op == Op::remove) ++removed;
  }
  auto [diff, clipped] = clip_lines(render(script, a, b, shown_path(path)), kDiffMaxLines);
  nlohmann::ordered_json summary;
  summary["path"] = shown_path(path);
  summary["created"] = !old_text.has_value();
  summary["added"] = added;
  summary["removed"] = removed;
  summary["diff"] = std::move(diff);
  summary["clipped"] = clipped;
  return summary;
}

}  // namespace velmo::tools
