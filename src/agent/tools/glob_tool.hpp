// The Glob tool on this machine: the files of a project folder whose relative path matches a
// glob, newest first.
#pragma once

#include "agent/tools/file_stamps.hpp"
#include "agent/tools/tool_result.hpp"
#include "common/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::tools {

struct GlobHit {
  std::string path;               // the folder joined with the relative path
  std::optional<FileTime> time;   // modification time; none when it cannot be read
};

// Every hit of `pattern` in `folder`, sorted: timed ones newest first, then untimed ones; equal
// times by path. The error text of a missing folder or a bad pattern. Blocking.
Result<std::vector<GlobHit>> find_glob_hits(std::string_view pattern, const std::filesystem::path& folder,
                                            std::stop_token stop);

// The blocking job: the hits as the tool's text (at most 100 lines) with meta {"count"}.
Result<ToolOutput> run_glob_tool(std::string pattern, std::filesystem::path folder, std::stop_token stop);

// One Glob call: the input read, the folder resolved against `project`, the job run on the
// calling thread (run_tool_job); every failure is an error result.
ToolOutput glob_tool_call(const nlohmann::json& input, const std::filesystem::path& project, std::stop_token stop);

}  // namespace velmo::tools
