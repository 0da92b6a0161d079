// The command guard's answer for one tool call of the agent: the risks it would take, as findings
// by category, less the categories that the chat's always-allow rules name.
#pragma once

#include "agent/guard/guard_paths.hpp"
#include "agent/guard/guard_types.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace velmo::tools {
class ProjectFiles;
}

namespace velmo::guard {

// The findings of the call of `tool` with `input` in the project `files`, with those that the
// chat's rules allow (`Guard(category|…)`) left out.
// `data_dir` is the program's data folder (empty when unknown): writing there counts as outside
// the project. Never fails; reads nothing but the links on a local project's paths.
Findings guard_tool_call(std::string_view tool, const nlohmann::json& input, const tools::ProjectFiles& files,
                         std::span<const std::string> allowed_rules, const std::filesystem::path& data_dir);

// The category a finding belongs to, from the beginning of its text.
std::string_view guard_category(std::string_view finding);

// The always-allow rule for the findings' categories: "Guard(" + the categories, each once, in
// order, joined by "|" + ")".
std::string guard_pattern(std::span<const GuardFinding> findings);

// Whether a path lies in a folder of installed libraries or headers (node_modules, site-packages,
// ~/.cargo/registry, /usr/include, …), which the agent may read outside the project.
bool is_library_path(const std::filesystem::path& path);

} // namespace velmo::guard
