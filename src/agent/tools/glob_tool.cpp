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
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>

namespace velmo::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kShownHits = 100;
constexpr std::size_t kReservedText = 4u << 20;
constexpr std::size_t kReservedHits = 64u << 10;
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

// Where the first `size` bytes of `a` and `b` first differ, or `size`: eight bytes a step.
std::size_t first_difference(const char* a, const char* b, std::size_t size) {
  std::size_t at = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; at + 8 <= size; at += 8) {
      std::uint64_t x, y;
      std::memcpy(&x, a + at, 8);
      std::memcpy(&y, b + at, 8);
      if (x != y) return at + std::size_t(std::countr_zero(x ^ y) / 8);
    }
  }
  while (at < size && a[at] == b[at]) ++at;
  return at;
}

// Paths compared component by component: "/" comes before every other byte.
bool path_less(std::string_view a, std::string_view b) {
  std::size_t at = first_difference(a.data(), b.data(), std::min(a.size(), b.size()));
  if (at == a.size() || at == b.size()) return a.size() < b.size();
  if (a[at] == '/') return true;
  if (b[at] == '/') return false;
  return static_cast<unsigned char>(a[at]) < static_cast<unsigned char>(b[at]);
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

}  // namespace

// Collects the hits of the walk's threads and puts them in the tool's order.
struct GlobHitsBuilder {
  using Entry = GlobHits::Entry;

  // What one thread of the walk found: the paths one after another in `text`, an entry for each
  // with its offset there (made into a pointer once every part is complete).
  struct Part {
    struct Found {
      std::uint64_t rank;
      std::uint32_t nanoseconds;
      std::uint32_t size;
      std::size_t offset;
    };
    std::string text;
    std::vector<Found> found;
  };

  static bool before(const Entry& a, const Entry& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    if (a.nanoseconds != b.nanoseconds) return a.nanoseconds > b.nanoseconds;
    return path_less({a.text, a.size}, {b.text, b.size});
  }

  static GlobHits assemble(std::string prefix, std::vector<std::unique_ptr<Part>>& parts) {
    GlobHits hits;
    hits.m_prefix = std::move(prefix);
    std::size_t total = 0;
    for (const auto& part : parts) total += part->found.size();
    hits.m_order.reserve(total);
    hits.m_texts.reserve(parts.size());
    for (auto& part : parts) {
      if (part->found.empty()) continue;
      hits.m_texts.push_back(std::move(part->text));
      const char* text = hits.m_texts.back().data();
      for (const Part::Found& found : part->found)
        hits.m_order.push_back(Entry{found.rank, found.nanoseconds, found.size, text + found.offset});
      part.reset();
    }
    return hits;
  }

  // The first `count` hits in order (all of them when `count` is not smaller), the rest after.
  static void order(GlobHits& hits, std::size_t count) {
    auto& order = hits.m_order;
    if (count >= order.size()) std::sort(order.begin(), order.end(), before);
    else std::partial_sort(order.begin(), order.begin() + std::ptrdiff_t(count), order.end(), before);
  }

  // Every hit, in no order.
  static Result<GlobHits> collect(std::string_view pattern, const fs::path& folder, std::stop_token stop) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return fail(fmt::format("папки нет: {}{}", shown_path(folder), missing_path_hint(folder)));
    std::string relative = relative_pattern(pattern, folder);
    auto glob = walk::Glob::compile(relative);
    if (!glob) return fail(fmt::format("неверный шаблон: {}", glob.error()));

    std::mutex mutex;
    std::vector<std::unique_ptr<Part>> parts;
    walk::WalkSettings settings;
    settings.only_below = literal_folder(relative);
    walk::walk(folder, settings, stop, [&]() -> walk::Visitor {
      Part* part = nullptr;
      {
        std::lock_guard lock(mutex);
        part = parts.emplace_back(std::make_unique<Part>()).get();
      }
      // Room for a large tree's share at once: growing by copies costs more than the pages that
      // are never touched.
      part->text.reserve(kReservedText);
      part->found.reserve(kReservedHits);
      return [part, &glob](const walk::WalkEntry& entry) {
        if (entry.kind != walk::EntryKind::file || !glob->matches(entry.relative)) return walk::WalkStep::go_on;
        std::optional<FileTime> time = modification_time(entry.dir_fd, entry.name.data());
        part->found.push_back(Part::Found{time ? time->seconds + 1 : 0, time ? time->nanoseconds : 0,
                                          static_cast<std::uint32_t>(entry.relative.size()), part->text.size()});
        part->text += entry.relative;
        return walk::WalkStep::go_on;
      };
    });
    if (stop.stop_requested()) throw rt::Cancelled();

    // The walk joins the root as given with each relative path.
    std::string prefix = folder.native();
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    return assemble(std::move(prefix), parts);
  }
};

std::string GlobHits::path(std::size_t i) const {
  std::string_view below = relative(i);
  std::string whole;
  whole.reserve(m_prefix.size() + below.size());
  whole += m_prefix;
  whole += below;
  return whole;
}

std::optional<FileTime> GlobHits::time(std::size_t i) const {
  const Entry& entry = m_order[i];
  if (entry.rank == 0) return std::nullopt;
  return FileTime{entry.rank - 1, entry.nanoseconds};
}

Result<GlobHits> list_glob_hits(std::string_view pattern, const fs::path& folder, std::stop_token stop) {
  auto hits = GlobHitsBuilder::collect(pattern, folder, stop);
  if (hits) GlobHitsBuilder::order(*hits, hits->size());
  return hits;
}

Result<std::vector<GlobHit>> find_glob_hits(std::string_view pattern, const fs::path& folder, std::stop_token stop) {
  auto hits = list_glob_hits(pattern, folder, stop);
  if (!hits) return fail(hits.error());
  std::vector<GlobHit> each;
  each.reserve(hits->size());
  for (std::size_t i = 0; i < hits->size(); ++i) each.push_back(GlobHit{hits->path(i), hits->time(i)});
  return each;
}

Result<ToolOutput> run_glob_tool(std::string pattern, fs::path folder, std::stop_token stop) {
  auto hits = GlobHitsBuilder::collect(pattern, folder, stop);
  if (!hits) return fail(hits.error());
  // Only the first lines are shown: those are put in order, the rest only counted.
  std::size_t shown = std::min(hits->size(), kShownHits);
  GlobHitsBuilder::order(*hits, shown);
  ToolOutput output;
  output.meta = nlohmann::ordered_json::object();
  output.meta["count"] = hits->size();
  if (hits->empty()) {
    output.text = "Ничего не найдено";
    return output;
  }
  for (std::size_t i = 0; i < shown; ++i) {
    output.text += hits->folder_prefix();
    output.text += hits->relative(i);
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
