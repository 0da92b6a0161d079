// Glob and Grep for a project on a remote target: one shell script per call, run on the target
// (git or find to list files, rg or grep to search), its output shaped as the local tools shape
// theirs.
#pragma once

#include "agent/tools/remote_context.hpp"
#include "agent/tools/tool_result.hpp"
#include "common/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <string>
#include <stop_token>

namespace velmo::tools {

// Both searches end within this limit on the target.
inline constexpr std::chrono::seconds remote_search_limit{60};

// The files below the folder ("path", else the project) whose relative path matches "pattern",
// as absolute paths in byte order, at most 100 shown, meta {"count"}. Every failure is an error
// result.
ToolOutput remote_glob_call(const nlohmann::json& input, const RemoteContext& remote, std::stop_token stop);

// The Grep tool's input searched with rg where the target has it, else grep; meta {"files",
// "matches"}. Every failure is an error result.
ToolOutput remote_grep_call(const nlohmann::json& input, const RemoteContext& remote, std::stop_token stop);

// The script that Grep runs on the target for the input (for measurements beside a bare client);
// the input's error message when it has one.
[[nodiscard]] Result<std::string> remote_grep_script(const nlohmann::json& input, const RemoteContext& remote);

}  // namespace velmo::tools
