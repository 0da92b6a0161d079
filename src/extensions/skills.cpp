/*
 * Turns skill folders into SkillInfo records and, on demand, renders one skill's instructions for
 * the model. list_skills passes read_skill as a callback to collect_definitions, which works over
 * the roots found for the data directory and the project. run_skill_tool takes records of that
 * kind and reads the chosen file again, so the body it answers with is the current one. The
 * `bound` kept in a record carries the rule for links from the first read to the second.
 */
#include "extensions/skills.hpp"

#include "common/lines.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "extensions/extension_files.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>


namespace velmo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSkillFile = "SKILL.md";

// The first line that says something, as a heading's text when it is one.
std::string description_from_body(std::string_view body) {
  for (std::string_view line : split_lines(body, CarriageReturn::drop)) {
    if (is_blank_text(line)) continue;
    while (line.starts_with('#')) line.remove_prefix(1);
    // "## Code review" gives "Code review". Blank lines before it are passed over, but a line of
    // nothing but "#" signs counts as found and gives an empty description.
    return std::string(trim_unicode(line));
  }
  return {};
}

std::optional<SkillInfo> read_skill(const fs::path& folder, const ExtensionRoot& root,
                                    std::vector<std::string>* notes) {
  const fs::path file = folder / kSkillFile;
  // Kept in a variable because it is needed twice: for this read, and in the record for the read
  // in run_skill_tool.
  std::optional<fs::path> bound = definition_folder(root);
  const std::optional<std::string> text = read_small_text_file(file, bound, notes);
  if (!text) return std::nullopt;
  const FrontMatter front = parse_front_matter(*text);
  // The fallback is a temporary string that value_or answers as a view, so the copy into `name`
  // has to happen within this same expression.
  std::string name(front_matter_field(front, "name").value_or(utf8_lossy(folder.filename().native())));
  if (!is_valid_extension_name(name)) return std::nullopt;
  const std::optional<std::string_view> description = front_matter_field(front, "description");
  return SkillInfo{.name = std::move(name),
                   .description = description ? std::string(*description) : description_from_body(front.body),
                   .scope = root.scope,
                   .path = extension_path_text(file),
                   .bound = std::move(bound)};
}

}  // namespace

void to_json(nlohmann::json& out, const SkillInfo& skill) {
  // Drops whatever `out` held before. `bound` is not written out, so a record cannot be rebuilt in
  // full from this JSON.
  out = nlohmann::json::object();
  out["name"] = skill.name;
  out["description"] = skill.description;
  out["scope"] = skill.scope;
  out["path"] = skill.path;
}

std::vector<SkillInfo> list_skills(const fs::path& data_dir, const std::optional<std::string>& cwd,
                                   std::vector<std::string>* notes) {
  const auto read = [notes](const fs::path& folder, const ExtensionRoot& root) {
    return read_skill(folder, root, notes);
  };
  return collect_definitions<SkillInfo>(extension_roots(data_dir, cwd, kSkillsFolder), read);
}

Result<std::string> run_skill_tool(std::span<const SkillInfo> skills, std::string_view name) {
  const std::string_view wanted = trim_unicode(name);
  const SkillInfo* found = nullptr;
  for (const SkillInfo& skill : skills) {
    if (skill.name != wanted) continue;
    found = &skill;
    break;
  }
  if (!found) {
    std::string names;
    for (const SkillInfo& skill : skills) names += (names.empty() ? "" : ", ") + skill.name;
    return fail(fmt::format("нет навыка «{}»; есть: {}", name, names));
  }
  // Without `notes`, a refused link shows up here only as the failure below.
  const std::optional<std::string> text = read_small_text_file(found->path, found->bound);
  if (!text) return fail("не удалось прочитать SKILL.md");
  const FrontMatter front = parse_front_matter(*text);
  const std::string folder = extension_path_text(fs::path(found->path).parent_path());
  return fmt::format("Навык «{}» (папка {}; другие файлы навыка читай оттуда при необходимости):\n\n{}", found->name,
                     folder, front.body);
}

}  // namespace velmo
