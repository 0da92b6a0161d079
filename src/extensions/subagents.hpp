// Subagents the user, a plugin or a project defines: Markdown files whose front matter names the
// subagent, says when to hand it work and which tools it may use, and whose body is its
// instructions. The agent's Agent tool offers them beside its two built-in subagents.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// One defined subagent, its members in this order.
struct SubagentDef {
  std::string name;                // the front matter's "name", else the file's stem
  std::string description;         // the front matter's "description", else empty
  std::vector<std::string> tools;  // the tools it may use; empty: no restriction
  std::string prompt;              // the body: its instructions
  std::string scope;               // "user", "project" or "plugin:<name>"
  std::string path;                // the file as displayed

  bool operator==(const SubagentDef&) const = default;
};

// The interface's view: everything but the prompt.
void to_json(nlohmann::json& out, const SubagentDef& subagent);

// The pieces of a "tools" value between commas, trimmed, empty ones left out, in order.
std::vector<std::string> split_tools_list(std::string_view value);

// The subagents of the plugins, the user and (with `cwd`) the project, one per name, ascending by
// name, a project's overriding the user's, which overrides a plugin's. Left out: unreadable files,
// bad names, empty instructions and the built-in subagents' names ("general-purpose", "explore"
// in any case), and files whose links lead out of their folder or to a secret, each adding a line
// to `notes` when given. Never fails.
std::vector<SubagentDef> list_subagents(const std::filesystem::path& data_dir, const std::optional<std::string>& cwd,
                                        std::vector<std::string>* notes = nullptr);

}  // namespace velmo
