#include "agent/tools/grep_tool.hpp"

#include "agent/tools/executor_helpers.hpp"
#include "agent/tools/grep_output.hpp"
#include "agent/tools/grep_pattern.hpp"
#include "agent/tools/grep_types.hpp"
#include "agent/tools/similar_names.hpp"
#include "agent/tools/tool_job.hpp"
#include "agent/tools/text_file.hpp"
#include "agent/tools/tool_input.hpp"
#include "agent/tools/tool_paths.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "runtime/task.hpp"
#include "storage/file_reader.hpp"
#include "walk/glob.hpp"
#include "walk/ignore.hpp"
#include "walk/walker.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmo::tools {

namespace fs = std::filesystem;

namespace {

// Larger files are not read.
constexpr std::size_t kMaxFileBytes = 8 * 1024 * 1024;
// A NUL among a file's first bytes marks it as binary.
constexpr std::size_t kBinaryProbeBytes = 8192;

enum class GrepMode { files_with_matches, content, count };

struct GrepRequest {
  std::string pattern;
  fs::path path;
  GrepMode mode = GrepMode::files_with_matches;
  bool case_insensitive = false;
  bool multiline = false;
  ContentOptions content;
  std::uint64_t head_limit = 0;
  std::string glob;
  std::optional<std::string> type;
};

const nlohmann::json* input_member(const nlohmann::json& input, const char* key) {
  if (!input.is_object()) return nullptr;
  auto found = input.find(key);
  return found == input.end() ? nullptr : &*found;
}

std::string input_text(const nlohmann::json& input, const char* key) {
  const nlohmann::json* value = input_member(input, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// The long key first; the short one only when the long one gives no number.
std::optional<std::uint64_t> context_value(const nlohmann::json& input, const char* long_key, const char* short_key) {
  if (auto value = json_get_u64(input, long_key)) return value;
  return json_get_u64(input, short_key);
}

GrepMode mode_of(std::string_view text) {
  if (text == "content") return GrepMode::content;
  if (text == "count") return GrepMode::count;
  return GrepMode::files_with_matches;
}

// Line numbers are on unless "-n" is JSON false.
bool wants_numbers(const nlohmann::json& input) {
  const nlohmann::json* value = input_member(input, "-n");
  return !(value && value->is_boolean() && !value->get<bool>());
}

Result<GrepRequest> read_request(const nlohmann::json& input, const fs::path& project) {
  GrepRequest request;
  request.pattern = TRY(json_required_str(input, "pattern"));
  std::string path = input_text(input, "path");
  request.path = trim_unicode(path).empty() ? project : resolve_tool_path(project, path);
  request.mode = mode_of(input_text(input, "output_mode"));
  request.case_insensitive = json_get_flag(input, "-i") || json_get_flag(input, "case_insensitive");
  request.multiline = json_get_flag(input, "multiline");
  std::uint64_t context = context_value(input, "context", "-C").value_or(0);
  request.content = ContentOptions{.before = context_value(input, "before_context", "-B").value_or(context),
                                   .after = context_value(input, "after_context", "-A").value_or(context),
                                   .numbers = wants_numbers(input)};
  request.head_limit = grep_head_limit(json_get_u64(input, "head_limit"));
  request.glob = input_text(input, "glob");
  if (const nlohmann::json* type = input_member(input, "type"); type && type->is_string())
    request.type = type->get<std::string>();
  return request;
}

// Where the brace at `open` closes, nested braces and backslash escapes counted; npos when never.
std::size_t closing_brace(std::string_view glob, std::size_t open) {
  int depth = 0;
  for (std::size_t at = open; at < glob.size(); ++at) {
    if (glob[at] == '\\') {
      ++at;
    } else if (glob[at] == '{') {
      ++depth;
    } else if (glob[at] == '}' && --depth == 0) {
      return at;
    }
  }
  return std::string_view::npos;
}

// Braces multiply: past this many globs from one piece it is refused.
constexpr std::size_t kMostBraceGlobs = 1024;

// The globs that a glob's braces stand for ("*.{ts,tsx}": "*.ts" and "*.tsx"), since the rules the
// pieces become read braces as themselves. A glob with an unclosed brace is kept as it is (its
// compile has already refused it). False once there would be more than kMostBraceGlobs.
bool expand_braces(std::string_view glob, std::vector<std::string>& out) {
  std::size_t open = 0;
  while (open < glob.size() && glob[open] != '{') open += glob[open] == '\\' ? 2 : 1;
  std::size_t close = open < glob.size() ? closing_brace(glob, open) : std::string_view::npos;
  if (close == std::string_view::npos) {
    out.emplace_back(glob);
    return out.size() <= kMostBraceGlobs;
  }
  const std::string_view head = glob.substr(0, open), tail = glob.substr(close + 1);
  std::size_t start = open + 1;
  int depth = 0;
  for (std::size_t at = start; at <= close; ++at) {
    const char c = glob[at];
    if (c == '\\') {
      ++at;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && depth > 0) {
      --depth;
    } else if ((c == ',' && depth == 0) || at == close) {
      if (!expand_braces(fmt::format("{}{}{}", head, glob.substr(start, at - start), tail), out)) return false;
      start = at + 1;
    }
  }
  return true;
}

// Which files the search reads: the `glob` pieces (gitignore-style, relative to the search root,
// "!" excluding) and the globs of `type` (matched against the file name).
class FileFilter {
 public:
  static Result<FileFilter> create(const GrepRequest& request, const fs::path& root) {
    FileFilter filter;
    TRY(filter.add_globs(request.glob, root));
    if (request.type) TRY(filter.add_types(*request.type));
    return filter;
  }

  bool has_globs() const { return m_has_globs; }
  const std::vector<std::string>& type_globs() const { return m_type_globs; }

  // A folder that a "!" piece excludes is not entered.
  bool wants_folder(std::string_view relative) const {
    return !m_has_globs || m_globs.match(relative, true) != walk::IgnoreMatch::ignore;
  }

  bool wants_file(std::string_view relative, std::string_view name) const {
    if (m_types && !m_types->is_match(name)) return false;
    if (!m_has_globs) return true;
    walk::IgnoreMatch match = m_globs.match(relative, false);
    if (match == walk::IgnoreMatch::ignore) return false;
    return !m_has_positive || match == walk::IgnoreMatch::whitelist;
  }

 private:
  // Each piece becomes a rule of an ignore file: a plain piece a whitelisting one ("!" before
  // it), an excluding piece an ignoring one (escaped where git would read it otherwise).
  Status add_globs(std::string_view text, const fs::path& root) {
    std::string rules;
    for (std::string_view piece : split_comma_list(text)) {
      bool excluding = piece.starts_with('!');
      std::string_view glob = excluding ? piece.substr(1) : piece;
      if (glob.empty()) continue;
      std::string_view bare = glob;
      while (bare.starts_with('/')) bare.remove_prefix(1);
      while (bare.ends_with('/')) bare.remove_suffix(1);
      auto compiled = walk::Glob::compile(bare);
      if (!compiled) return fail(fmt::format("неверный glob: «{}» — {}", piece, compiled.error()));
      std::vector<std::string> expanded;
      if (!expand_braces(glob, expanded))
        return fail(fmt::format("неверный glob: «{}» — больше {} вариантов в фигурных скобках", piece, kMostBraceGlobs));
      for (const std::string& one : expanded) {
        if (!excluding)
          rules += '!';
        else if (one.starts_with('#') || one.starts_with('!'))
          rules += '\\';
        rules += one;
        rules += '\n';
      }
      m_has_positive = m_has_positive || !excluding;
      m_has_globs = true;
    }
    if (m_has_globs) m_globs = walk::IgnoreRules::parse(rules, root);
    return {};
  }

  Status add_types(std::string_view type) {
    m_type_globs = TRY(build_type_filter(type));
    if (m_type_globs.empty()) return {};
    walk::GlobSet::Builder builder;
    for (const std::string& glob : m_type_globs) TRY(grep_type_error(builder.add(glob)));
    m_types = TRY(grep_type_error(std::move(builder).build()));
    return {};
  }

  walk::IgnoreRules m_globs;
  bool m_has_globs = false;
  bool m_has_positive = false;
  std::vector<std::string> m_type_globs;
  std::optional<walk::GlobSet> m_types;
};

// What the walker's threads share: the answer so far and when to stop.
struct SharedSearch {
  std::mutex mutex;
  GrepFound found;  // guarded by `mutex`
  std::uint64_t line_cap = 0;
  std::atomic<bool> full{false};
  std::atomic<bool> file_seen{false};
  std::atomic<std::uint64_t> files_read{0};
};

// One walker thread's search: its own matcher and read buffer, reused from file to file.
class FileSearch {
 public:
  FileSearch(const GrepRequest& request, const GrepPattern& pattern, const FileFilter& filter, SharedSearch& shared,
             std::stop_token stop)
      : m_request(request), m_filter(filter), m_shared(shared), m_stop(std::move(stop)), m_matcher(pattern) {}

  walk::WalkStep visit(const walk::WalkEntry& entry) {
    if (m_stop.stop_requested() || m_shared.full.load(std::memory_order_relaxed)) return walk::WalkStep::stop;
    if (entry.kind == walk::EntryKind::directory)
      return m_filter.wants_folder(entry.relative) ? walk::WalkStep::go_on : walk::WalkStep::skip;
    if (entry.kind != walk::EntryKind::file || !m_filter.wants_file(entry.relative, entry.name))
      return walk::WalkStep::go_on;
    m_shared.file_seen.store(true, std::memory_order_relaxed);
    std::optional<std::string_view> buffer = read_file(entry);
    if (!buffer) return walk::WalkStep::go_on;
    m_shared.files_read.fetch_add(1, std::memory_order_relaxed);
    if (std::memchr(buffer->data(), 0, std::min(buffer->size(), kBinaryProbeBytes))) return walk::WalkStep::go_on;
    m_lines.clear();
    std::uint64_t matches = search(entry, *buffer);
    if (m_lines.empty()) return walk::WalkStep::go_on;
    return publish(matches);
  }

 private:
  // The file's lines into m_lines; the number of matches (content: of matched lines).
  std::uint64_t search(const walk::WalkEntry& entry, std::string_view buffer) {
    switch (m_request.mode) {
      case GrepMode::files_with_matches:
        if (m_matcher.any(buffer)) m_lines.push_back(utf8_lossy(entry.path));
        return 0;
      case GrepMode::count: {
        std::uint64_t found = m_matcher.count(buffer);
        if (found > 0) m_lines.push_back(fmt::format("{}:{}", utf8_lossy(entry.path), found));
        return found;
      }
      case GrepMode::content: {
        std::vector<MatchedLine> matched = matched_lines(m_matcher, buffer);
        if (!matched.empty()) append_content_lines(m_lines, utf8_lossy(entry.path), buffer, matched, m_request.content);
        return matched.size();
      }
    }
    return 0;
  }

  walk::WalkStep publish(std::uint64_t matches) {
    std::lock_guard lock(m_shared.mutex);
    GrepFound& found = m_shared.found;
    found.lines.insert(found.lines.end(), std::make_move_iterator(m_lines.begin()),
                       std::make_move_iterator(m_lines.end()));
    found.files += 1;
    found.matches += matches;
    if (found.lines.size() <= m_shared.line_cap) return walk::WalkStep::go_on;
    m_shared.full.store(true, std::memory_order_relaxed);
    return walk::WalkStep::stop;
  }

  // The whole file, or none when it cannot be read, is not a regular file or is too large.
  std::optional<std::string_view> read_file(const walk::WalkEntry& entry) {
    // The walk ends both views with a NUL.
    const char* name = entry.dir_fd == AT_FDCWD ? entry.path.data() : entry.name.data();
    return m_reader.read(entry.dir_fd, name, kMaxFileBytes);
  }

  const GrepRequest& m_request;
  const FileFilter& m_filter;
  SharedSearch& m_shared;
  std::stop_token m_stop;
  GrepMatcher m_matcher;
  WholeFileReader m_reader;
  std::vector<std::string> m_lines;
};

std::string no_match_text(const FileFilter& filter, bool file_seen) {
  if (file_seen || filter.type_globs().empty() || filter.has_globs()) return "Совпадений нет";
  return fmt::format("Совпадений нет: здесь нет ни одного файла {}", list_preview(filter.type_globs()));
}

}  // namespace

Result<GrepRun> grep_run(const nlohmann::json& input, const fs::path& project, std::stop_token stop) {
  GrepRequest request = TRY(read_request(input, project));
  std::error_code error;
  fs::file_status status = fs::status(request.path, error);
  if (error || !fs::exists(status))
    return fail(fmt::format("нет такого пути: {}{}", shown_path(request.path), missing_path_hint(request.path)));
  fs::path root = fs::is_directory(status) ? request.path : request.path.parent_path();
  FileFilter filter = TRY(FileFilter::create(request, root));
  GrepPattern pattern = TRY(compile_grep_pattern(request.pattern, request.case_insensitive, request.multiline));

  SharedSearch shared;
  shared.line_cap = grep_line_cap(request.head_limit);
  walk::walk(request.path, walk::WalkSettings{}, stop, [&] {
    auto search = std::make_shared<FileSearch>(request, pattern, filter, shared, stop);
    return walk::Visitor([search](const walk::WalkEntry& entry) { return search->visit(entry); });
  });
  if (stop.stop_requested()) throw rt::Cancelled();

  shared.found.file_seen = shared.file_seen.load();
  return GrepRun{.output = grep_answer(shared.found, request.head_limit, no_match_text(filter, shared.found.file_seen),
                                       pattern.note),
                 .files_read = shared.files_read.load()};
}

Result<ToolOutput> run_grep_tool(nlohmann::json input, fs::path project, std::stop_token stop) {
  GrepRun run = TRY(grep_run(input, project, std::move(stop)));
  return std::move(run.output);
}

ToolOutput grep_tool_call(const nlohmann::json& input, const fs::path& project, std::stop_token stop) {
  return run_tool_job(
      [&input, &project](std::stop_token token) { return run_grep_tool(input, project, std::move(token)); },
      std::move(stop));
}

}  // namespace velmo::tools
