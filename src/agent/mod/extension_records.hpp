// What a turn knows of the user's extensions: the skills it may load and the subagents it may
// start, as the extension folders describe them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmo {

// A skill: the model sees its name and description and loads it with the Skill tool.
struct SkillInfo {
  std::string name;
  std::string description;
  std::filesystem::path folder;  // holds its SKILL.md
};

// A subagent the user defined: the Agent tool offers it by name.
struct SubagentDef {
  std::string name;
  std::string description;
  std::optional<std::vector<std::string>> tools;  // the tools it may use; none: every tool
  std::string prompt;                             // the file's body, its system text
};

}  // namespace velmo
