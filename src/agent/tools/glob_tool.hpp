// The Glob tool on this machine: the files of a project folder whose relative path matches a
// glob, newest first.
#pragma once

#include "agent/tools/file_stamps.hpp"
#include "common/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::tools {

struct ToolOutput;

struct GlobHit {
  std::string path;               // the folder joined with the relative path
  std::optional<FileTime> time;   // modification time; none when it cannot be read
};

// The hits of one call held compactly: the paths below the folder packed into a few large texts,
// so that a listing of many thousands of files makes no string per file. Moved, never copied
// (its order points into its texts).
class GlobHits {
 public:
  GlobHits() = default;
  GlobHits(GlobHits&&) noexcept = default;
  GlobHits& operator=(GlobHits&&) noexcept = default;
  GlobHits(const GlobHits&) = delete;
  GlobHits& operator=(const GlobHits&) = delete;

  std::size_t size() const { return m_order.size(); }
  bool empty() const { return m_order.empty(); }
  // The folder as given, ending in "/": the front of every hit's path.
  const std::string& folder_prefix() const { return m_prefix; }
  // The i-th hit's path below the folder, its whole path (the folder joined with it) and its time.
  std::string_view relative(std::size_t i) const { return {m_order[i].text, m_order[i].size}; }
  std::string path(std::size_t i) const;
  std::optional<FileTime> time(std::size_t i) const;

 private:
  friend struct GlobHitsBuilder;
  // A hit as it is sorted: `rank` 0 when untimed, else the seconds + 1, so that a plain
  // comparison puts the newest first and the untimed last.
  struct Entry {
    std::uint64_t rank;
    std::uint32_t nanoseconds;
    std::uint32_t size;
    const char* text;
  };
  std::string m_prefix;
  std::vector<std::string> m_texts;
  std::vector<Entry> m_order;
};

// Every hit of `pattern` in `folder`, sorted: timed ones newest first, then untimed ones; equal
// times by path. The error text of a missing folder or a bad pattern. Blocking.
Result<GlobHits> list_glob_hits(std::string_view pattern, const std::filesystem::path& folder, std::stop_token stop);

// The same hits, each as a GlobHit.
Result<std::vector<GlobHit>> find_glob_hits(std::string_view pattern, const std::filesystem::path& folder,
                                            std::stop_token stop);

// The blocking job: the hits as the tool's text (at most 100 lines) with meta {"count"}.
Result<ToolOutput> run_glob_tool(std::string pattern, std::filesystem::path folder, std::stop_token stop);

// One Glob call: the input read, the folder resolved against `project`, the job run on the
// calling thread (run_tool_job); every failure is an error result.
ToolOutput glob_tool_call(const nlohmann::json& input, const std::filesystem::path& project, std::stop_token stop);

}  // namespace velmo::tools
