#include "agent/tools/glob_tool.hpp"

#include "agent/tools/similar_names.hpp"
#include "agent/tools/tool_job.hpp"
#include "agent/tools/tool_input.hpp"
#include "agent/tools/tool_paths.hpp"
#include "common/unicode.hpp"
#include "runtime/task.hpp"
#include "walk/glob.hpp"
#include "walk/walker.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>

namespace velmo::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kShownHits = 100;
constexpr long kNanosecondsPerSecond = 1'000'000'000;

// The pattern with the folder taken off its front when, read as a path, it starts with the
// folder's components; else the pattern as it is.
std::string relative_pattern(std::string_view pattern, const fs::path& folder) {
  fs::path as_path{std::string(pattern)};
  auto at = as_path.begin();
  for (const fs::path& component : folder) {
    if (component.empty()) continue;
    while (at != as_path.end() && at->empty()) ++at;
    if (at == as_path.end() || *at != component) return std::string(pattern);
    ++at;
  }
  std::string rest;
  for (; at != as_path.end(); ++at) {
    if (at->empty()) continue;
    if (!rest.empty()) rest += '/';
    rest += at->native();
  }
  return rest;
}

std::optional<FileTime> modification_time(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= kNanosecondsPerSecond)
    return std::nullopt;
  return FileTime{static_cast<std::uint64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

// Paths compared component by component: "/" comes before every other byte.
bool path_less(std::string_view a, std::string_view b) {
  std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

bool newer_first(const GlobHit& a, const GlobHit& b) {
  if (a.time && b.time) {
    if (a.time->seconds != b.time->seconds) return a.time->seconds > b.time->seconds;
    if (a.time->nanoseconds != b.time->nanoseconds) return a.time->nanoseconds > b.time->nanoseconds;
  } else if (a.time || b.time) {
    return a.time.has_value();
  }
  return path_less(a.path, b.path);
}

// The folders that every match must lie in: the pattern's leading components up to the first
// one with a wildcard, an escape or a brace, without its last component ("src/**/*.ts" gives
// "src"). The walk enters only that folder; the ignore rules along the way still count.
std::string_view literal_folder(std::string_view pattern) {
  std::size_t end = 0;
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    char c = pattern[at];
    if (c == '*' || c == '?' || c == '[' || c == '{' || c == '\\') break;
    if (c == '/') end = at;
  }
  return pattern.substr(0, end);
}

// Every hit, in no order.
Result<std::vector<GlobHit>> collect_glob_hits(std::string_view pattern, const fs::path& folder,
                                               std::stop_token stop) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(fmt::format("папки нет: {}{}", shown_path(folder), missing_path_hint(folder)));
  std::string relative = relative_pattern(pattern, folder);
  auto glob = walk::Glob::compile(relative);
  if (!glob) return fail(fmt::format("неверный шаблон: {}", glob.error()));

  std::mutex mutex;
  std::vector<std::shared_ptr<std::vector<GlobHit>>> found;
  walk::WalkSettings settings;
  settings.only_below = literal_folder(relative);
  walk::walk(folder, settings, stop, [&]() -> walk::Visitor {
    auto hits = std::make_shared<std::vector<GlobHit>>();
    {
      std::lock_guard lock(mutex);
      found.push_back(hits);
    }
    return [hits, &glob](const walk::WalkEntry& entry) {
      if (entry.kind == walk::EntryKind::file && glob->matches(entry.relative))
        hits->push_back(GlobHit{std::string(entry.path), modification_time(entry.dir_fd, entry.name.data())});
      return walk::WalkStep::go_on;
    };
  });
  if (stop.stop_requested()) throw rt::Cancelled();

  std::vector<GlobHit> hits;
  for (auto& part : found) {
    if (hits.empty()) hits = std::move(*part);
    else std::move(part->begin(), part->end(), std::back_inserter(hits));
  }
  return hits;
}

}  // namespace

Result<std::vector<GlobHit>> find_glob_hits(std::string_view pattern, const fs::path& folder, std::stop_token stop) {
  auto hits = collect_glob_hits(pattern, folder, stop);
  if (hits) std::sort(hits->begin(), hits->end(), newer_first);
  return hits;
}

Result<ToolOutput> run_glob_tool(std::string pattern, fs::path folder, std::stop_token stop) {
  auto hits = collect_glob_hits(pattern, folder, stop);
  if (!hits) return fail(hits.error());
  // Only the first lines are shown: those are put in order, the rest only counted.
  std::partial_sort(hits->begin(), hits->begin() + std::ptrdiff_t(std::min(hits->size(), kShownHits)), hits->end(),
                    newer_first);
  ToolOutput output;
  output.meta = nlohmann::ordered_json::object();
  output.meta["count"] = hits->size();
  if (hits->empty()) {
    output.text = "Ничего не найдено";
    return output;
  }
  std::size_t shown = std::min(hits->size(), kShownHits);
  for (std::size_t i = 0; i < shown; ++i) {
    output.text += (*hits)[i].path;
    output.text += '\n';
  }
  if (hits->size() > kShownHits)
    output.text += fmt::format("… и ещё {} — уточните шаблон или папку\n", hits->size() - kShownHits);
  return output;
}

ToolOutput glob_tool_call(const nlohmann::json& input, const fs::path& project, std::stop_token stop) {
  auto pattern = json_required_str(input, "pattern");
  if (!pattern) return tool_error_result(pattern.error());
  fs::path folder = project;
  if (input.is_object()) {
    auto path = input.find("path");
    if (path != input.end() && path->is_string() && !trim_unicode(path->get_ref<const std::string&>()).empty())
      folder = resolve_tool_path(project, path->get_ref<const std::string&>());
  }
  return run_tool_job(
      [&pattern, &folder](std::stop_token job_stop) { return run_glob_tool(*pattern, folder, job_stop); },
      std::move(stop));
}

}  // namespace velmo::tools
