// Skills: folders of instructions, each with a "SKILL.md" whose front matter names the skill and
// says when to use it. The lister feeds the interface and every agent turn; the Skill tool hands
// one skill's instructions to the model.
#pragma once

#include "common/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// One skill, its members in this order.
struct SkillInfo {
  std::string name;         // the front matter's "name", else the folder's name
  std::string description;  // the front matter's "description", else the body's first line
  std::string scope;        // "user", "project" or "plugin:<name>"
  std::string path;         // its "SKILL.md" as displayed
  // The folder its file's links must stay inside (definition_folder); none for the user's own.
  std::optional<std::filesystem::path> bound{};

  bool operator==(const SkillInfo&) const = default;
};

void to_json(nlohmann::json& out, const SkillInfo& skill);

// The skills of the plugins, the user and (with `cwd`) the project, one per name, ascending by
// name; a project's skill overrides the user's, which overrides a plugin's. Broken, oversized or
// badly named skills are left out; one left out for where its links lead adds a line to `notes`,
// when given. Never fails.
std::vector<SkillInfo> list_skills(const std::filesystem::path& data_dir, const std::optional<std::string>& cwd,
                                   std::vector<std::string>* notes = nullptr);

// The text for the model that loads the skill named `name` (blanks at its ends ignored, case
// kept): a line naming it and its folder, then its file's body read afresh under the same rule
// for links as the listing. Fails with the names there are, or when the file can no longer be
// read.
[[nodiscard]] Result<std::string> run_skill_tool(std::span<const SkillInfo> skills, std::string_view name);

}  // namespace velmo
