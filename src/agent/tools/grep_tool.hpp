// The Grep tool on this machine: a regular expression searched in the files of a project folder
// (or one file), as matching files, matching lines with context, or counts.
#pragma once

#include "agent/tools/tool_result.hpp"
#include "common/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string_view>

namespace velmo::tools {

// The expression engine's name, as the tool's description gives it to the model.
inline constexpr std::string_view grep_engine_name = "RE2";

// The blocking job: `input` is the call's input, `project` the project folder.
[[nodiscard]] Result<ToolOutput> run_grep_tool(nlohmann::json input, std::filesystem::path project,
                                               std::stop_token stop);

// run_grep_tool, with the number of files it read: the walk ends early once the answer is full.
struct GrepRun {
  ToolOutput output;
  std::uint64_t files_read = 0;
};
[[nodiscard]] Result<GrepRun> grep_run(const nlohmann::json& input, const std::filesystem::path& project,
                                       std::stop_token stop);

// One Grep call: the job run on the calling thread (run_tool_job); every failure is an error
// result.
ToolOutput grep_tool_call(const nlohmann::json& input, const std::filesystem::path& project, std::stop_token stop);

}  // namespace velmo::tools
