/*
 * Runs Glob and Grep on a remote target by turning a call's JSON input into one shell script,
 * sending it through remote_exec and shaping what comes back. The glob path has the target list
 * the folder's files and matches them here with the program's own Glob. The grep path first reads
 * the input into GrepOptions, then builds an rg and a grep command from the same options and
 * leaves the choice between them to the target's shell. Failures come back as error results, and
 * nothing is kept between calls.
 */
#include "agent/tools/remote_search.hpp"

#include "agent/tools/grep_pattern.hpp"
#include "agent/tools/grep_types.hpp"
#include "agent/tools/remote_project_files.hpp"
#include "agent/tools/tool_input.hpp"
#include "common/lines.hpp"
#include "common/shell_quote.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "remote/remote_output.hpp"
#include "remote/remote_run.hpp"
#include "walk/glob.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::tools {

namespace {
namespace remote_search {

constexpr std::size_t kGlobShown = 100;
constexpr std::uint64_t kDefaultHeadLimit = 250;
// Caps each side of a match by itself: 80 lines asked after and 5 before become 50 and 5.
constexpr std::uint64_t kMostContext = 50;
constexpr std::size_t kShownBytes = 60000;
constexpr std::size_t kShownError = 300;
// Beyond this a head limit only asks for more lines than any target sends; it keeps the count
// that the script asks for within 64 bits.
constexpr std::uint64_t kLargestHeadLimit = std::uint64_t{1} << 40;

// git writes names with other than ASCII letters quoted and escaped unless told not to; such a
// name would neither match nor name its file.
constexpr std::string_view kListFiles =
    "cd {} 2>/dev/null || {{ echo __NODIR; exit 0; }}; if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then "
    "git -c core.quotepath=off ls-files -co --exclude-standard 2>/dev/null; else find . -type f -not -path '*/.*' "
    "-not -path '*/node_modules/*' 2>/dev/null | sed 's|^\\./||'; fi | head -n 200000";

// The folder a call searches: its non-blank "path" on the target, else the project folder.
std::string search_folder(const nlohmann::json& input, const RemoteContext& remote) {
  // A missing, blank or non-string path falls back to the project folder; it is not reported as an
  // error.
  const std::string& project = remote.place.place.path;
  if (!input.is_object()) return project;
  auto path = input.find("path");
  if (path == input.end() || !path->is_string()) return project;
  const std::string& text = path->get_ref<const std::string&>();
  if (is_blank_text(text)) return project;
  return expand_home_path(remote, text);
}

// Each word is quoted by itself, so a glob such as *.cpp reaches rg or grep as written instead of
// being expanded by the target's shell.
std::string joined_quoted(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) line += ' ';
    line += shell_quote(word);
  }
  return line;
}

// The member `key` when it is a string, else none.
const std::string* string_member(const nlohmann::json& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  auto found = input.find(key);
  if (found == input.end() || !found->is_string()) return nullptr;
  // The pointer leads into `input`, which has to outlive its use.
  return &found->get_ref<const std::string&>();
}

// `key` wins when both members hold a number; `other` is read only when `key` gives none.
std::optional<std::uint64_t> first_number(const nlohmann::json& input, std::string_view key, std::string_view other) {
  if (auto value = json_get_u64(input, key)) return value;
  return json_get_u64(input, other);
}

struct GrepOptions {
  std::string pattern;
  bool case_insensitive = false;
  bool multiline = false;
  // Compared only with "count" and "content" when the script is built; any other text lists file
  // names, as the default does.
  std::string mode = "files_with_matches";
  std::uint64_t after = 0;
  std::uint64_t before = 0;
  std::uint64_t head_limit = kDefaultHeadLimit;
  std::vector<std::string> globs;
  // Kept apart from `globs` because rg and grep are given the two in different ways.
  std::vector<std::string> type_globs;
};

// Only a missing or empty pattern and a type that build_type_filter refuses are errors; other
// members of the wrong kind leave the defaults standing.
Result<GrepOptions> grep_options(const nlohmann::json& input) {
  GrepOptions options;
  const std::string* pattern = string_member(input, "pattern");
  if (!pattern || pattern->empty()) return fail("не задано поле «pattern»");
  options.pattern = *pattern;
  options.case_insensitive = json_get_flag(input, "-i") || json_get_flag(input, "case_insensitive");
  options.multiline = json_get_flag(input, "multiline");
  if (const std::string* mode = string_member(input, "output_mode")) options.mode = *mode;
  // The common context fills in whichever side has no number of its own: "-C" 5 with "-A" 80 gives
  // 5 lines before and, after the cap, 50 after.
  const std::uint64_t context = first_number(input, "context", "-C").value_or(0);
  options.after = std::min(first_number(input, "after_context", "-A").value_or(context), kMostContext);
  options.before = std::min(first_number(input, "before_context", "-B").value_or(context), kMostContext);
  // Zero counts as not given, so the default of 250 stays.
  if (auto limit = json_get_u64(input, "head_limit"); limit && *limit != 0) options.head_limit = *limit;
  if (const std::string* globs = string_member(input, "glob")) {
    // Splits at commas and drops blank parts: "*.cpp, *.hpp," gives two globs. The last part has
    // no comma after it, and the loop must end there, before remove_prefix.
    std::string_view rest = *globs;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view part = trim_unicode(rest.substr(0, comma));
      if (!part.empty()) options.globs.emplace_back(part);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (const std::string* type = string_member(input, "type")) options.type_globs = TRY(build_type_filter(*type));
  return options;
}

// Whether the program's own engine reads the pattern as an expression; grep is then told to read
// it as an extended one, else as fixed text.
bool is_expression(const GrepOptions& options) {
  auto compiled = compile_grep_pattern(options.pattern, options.case_insensitive, options.multiline);
  // A pattern that compiles but carries a note is treated as text, just like one that fails to
  // compile.
  return compiled && compiled->note.empty();
}

struct GrepScript {
  std::string script;
  std::string note;  // the answer's note when the pattern is searched as text
};

// Builds both command lines side by side, since only the target knows whether it has rg. An option
// added to one list usually needs its counterpart in the other, or the answer will depend on what
// is installed there.
GrepScript grep_script(const GrepOptions& options, const std::string& folder) {
  std::vector<std::string> rg = {"rg", "--no-heading", "--color=never", "--max-columns=2000", "--no-messages"};
  const bool expression = is_expression(options);
  // -I passes over binary files. The two excluded folders are named because grep, unlike rg, does
  // not read .gitignore or skip hidden folders.
  std::vector<std::string> grep = {"grep", expression ? "-rIE" : "-rIF", "--exclude-dir=.git",
                                   "--exclude-dir=node_modules"};
  GrepScript made;
  if (!expression) {
    rg.emplace_back("-F");
    made.note = fmt::format("\n(«{}» — не регулярное выражение: искал его как обычный текст)", options.pattern);
  }
  if (options.case_insensitive) {
    rg.emplace_back("-i");
    grep.emplace_back("-i");
  }
  if (options.multiline) {
    // rg matches within single lines unless given -U; the second flag lets a dot match a line
    // break too.
    rg.emplace_back("-U");
    rg.emplace_back("--multiline-dotall");
  }
  if (options.mode == "count") {
    rg.emplace_back("--count-matches");
    // The numbers differ in kind: rg counts every match, grep the lines that have one.
    grep.emplace_back("-c");
  } else if (options.mode == "content") {
    for (auto* list : {&rg, &grep}) {
      list->emplace_back("-n");
      if (options.after != 0) list->push_back(fmt::format("-A{}", options.after));
      if (options.before != 0) list->push_back(fmt::format("-B{}", options.before));
    }
  } else {
    rg.emplace_back("-l");
    grep.emplace_back("-l");
  }
  for (const std::string& glob : options.globs) {
    rg.push_back("--glob=" + glob);
    grep.push_back("--include=" + glob);
  }
  if (!options.type_globs.empty()) {
    // Each --type-add adds one more glob to the type "velmo", and --type then selects it, so rg
    // needs no type of that name beforehand.
    for (const std::string& glob : options.type_globs) rg.push_back("--type-add=velmo:" + glob);
    rg.emplace_back("--type=velmo");
    // grep takes a file that fits any --include, so type globs next to the caller's own would
    // widen the search; the caller's globs go alone.
    if (options.globs.empty())
      for (const std::string& glob : options.type_globs) grep.push_back("--include=" + glob);
  }
  // -e keeps a pattern that starts with "-" from being read as an option, and "--" does the same
  // for the folder.
  const std::string tail = fmt::format("-e {} -- {}", shell_quote(options.pattern), shell_quote(folder));
  // Asks for more than will be shown, so that the answer can tell when lines were left out: a
  // limit of 250 asks for 1001 lines. The counts in the meta therefore stop at that number too.
  const std::uint64_t asked = std::min(options.head_limit, kLargestHeadLimit) * 4 + 1;
  // head stands after "fi" and so bounds either branch. In count mode grep also prints files
  // without a match as "path:0", which the extra grep -v removes; rg leaves them out itself.
  made.script = fmt::format("if command -v rg >/dev/null 2>&1; then {} {}; else {} {}{}; fi | head -n {}",
                            joined_quoted(rg), tail, joined_quoted(grep), tail,
                            options.mode == "count" ? " | grep -v ':0$'" : "", asked);
  return made;
}

// The lines that fit the answer: at most the head limit, and no more bytes than it shows (but
// always the first line).
std::size_t shown_lines(const std::vector<std::string_view>& lines, std::uint64_t head_limit) {
  const std::size_t most = static_cast<std::size_t>(std::min<std::uint64_t>(head_limit, lines.size()));
  std::size_t running = 0;
  for (std::size_t i = 0; i < most; ++i) {
    // One byte per line is added for its newline. With lines of 29999 bytes the second still fits
    // (30000 + 29999 = 59999), and the third stops the loop with 2 lines shown.
    if (i > 0 && running + lines[i].size() >= kShownBytes) return i;
    running += lines[i].size() + 1;
  }
  return most;
}

// Outside content mode each line stands for one file. In content mode the text before the first
// colon is the key, so "a.cpp:3:x" and "a.cpp:9:y" count as one file.
std::size_t files_of(const std::vector<std::string_view>& lines, const std::string& mode) {
  if (mode != "content") return lines.size();
  std::set<std::string_view> files;
  for (std::string_view line : lines) files.insert(line.substr(0, line.find(':')));
  return files.size();
}

ToolOutput grep_answer(const RemoteOutput& run, const GrepOptions& options, const std::string& note) {
  const std::string out = utf8_lossy(run.out);
  // The lines are views into `out`, which must stay alive and unchanged until the answer is built.
  const std::vector<std::string_view> lines = split_lines(out, CarriageReturn::keep);
  // Error text matters only when nothing was found; a search that printed lines is answered with
  // them, whatever the target wrote to its error stream.
  if (lines.empty()) {
    if (!is_blank_text(run.err))
      return tool_error_result(fmt::format("поиск на сервере: {}", clip_text(run.err, kShownError)));
    ToolOutput output = tool_text_result("Совпадений нет" + note);
    output.meta = {{"files", 0}, {"matches", 0}};
    return output;
  }
  const std::size_t shown = shown_lines(lines, options.head_limit);
  std::string text;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  if (shown < lines.size())
    text += fmt::format("\n… показано {} строк; уточните поиск или задайте head_limit", shown);
  text += note;
  ToolOutput output = tool_text_result(text);
  output.meta = nlohmann::ordered_json::object();
  // Both counts cover all lines received, not just those shown.
  output.meta["files"] = files_of(lines, options.mode);
  output.meta["matches"] = lines.size();
  return output;
}

}  // namespace remote_search
}  // namespace

// A relative path lands below the project folder, and "~" uses the home folder stored in the
// remote check, so no call to the target is needed.
std::string expand_home_path(const RemoteContext& remote, std::string_view path) {
  return remote_resolve_path(remote.place.place.path, remote.check.home, path);
}

ToolOutput remote_glob_call(const nlohmann::json& input, const RemoteContext& remote, std::stop_token stop) {
  using namespace remote_search;
  const std::string* pattern = string_member(input, "pattern");
  if (!pattern || is_blank_text(*pattern)) return tool_error_result("не задано поле «pattern»");
  const std::string folder = search_folder(input, remote);
  // The folder is normal: only the root ends in "/", and its base is empty.
  const std::string base = folder == "/" ? std::string() : folder;
  std::string_view relative = *pattern;
  if (relative.starts_with(base + "/")) relative.remove_prefix(base.size() + 1);
  auto glob = walk::Glob::compile(relative);
  if (!glob) return tool_error_result(fmt::format("неверный шаблон: {}", glob.error()));

  // Formatting also turns the doubled braces of the script into the single ones the shell needs.
  auto run = remote_exec(std::nullopt, remote_search_limit, remote.place.ssh, remote.place.place.target,
                         fmt::format(fmt::runtime(kListFiles), shell_quote(folder)), std::move(stop));
  if (!run) return tool_error_result(run.error());
  const std::string out = utf8_lossy(run->out);
  // The script exits with 0 even when it cannot enter the folder, so the printed marker is what
  // tells this case.
  if (std::string_view(out).starts_with("__NODIR")) return tool_error_result(fmt::format("папки нет: {}", folder));
  std::vector<std::string> paths;
  for (std::string_view line : split_lines(out, CarriageReturn::keep))
    if (!line.empty() && glob->matches(line)) paths.push_back(fmt::format("{}/{}", base, line));
  // Sorted before the cut, so the 100 paths shown are the first in byte order and not the first
  // listed.
  std::ranges::sort(paths);

  ToolOutput output = tool_text_result("Ничего не найдено");
  if (!paths.empty()) {
    std::string text;
    for (std::size_t i = 0; i < std::min(paths.size(), kGlobShown); ++i) text += paths[i] + "\n";
    if (paths.size() > kGlobShown)
      text += fmt::format("… и ещё {} — уточните шаблон или папку\n", paths.size() - kGlobShown);
    output = tool_text_result(text);
  }
  // Counts every match: with 130 paths the text shows 100, says 30 more, and the meta holds 130.
  output.meta = {{"count", paths.size()}};
  return output;
}

ToolOutput remote_grep_call(const nlohmann::json& input, const RemoteContext& remote, std::stop_token stop) {
  using namespace remote_search;
  Result<GrepOptions> options = grep_options(input);
  if (!options) return tool_error_result(options.error());
  // The options must be valid before the script is built, so a bad input never reaches the target.
  const GrepScript made = grep_script(*options, search_folder(input, remote));
  auto run = remote_exec(std::nullopt, remote_search_limit, remote.place.ssh, remote.place.place.target, made.script,
                         std::move(stop));
  if (!run) return tool_error_result(run.error());
  return grep_answer(*run, *options, made.note);
}

// Goes through the same two steps as remote_grep_call, so the script measured is the one a real
// call would send.
Result<std::string> remote_grep_script(const nlohmann::json& input, const RemoteContext& remote) {
  remote_search::GrepOptions options = TRY(remote_search::grep_options(input));
  return remote_search::grep_script(options, remote_search::search_folder(input, remote)).script;
}

}  // namespace velmo::tools
