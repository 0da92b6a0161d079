/*
 * Reads Markdown files into SubagentDef records, with the body as the prompt, and gives the
 * interface a JSON view of them. list_subagents hands read_subagent to collect_definitions as a
 * callback, and each file accepted there has its "tools" value cut up by split_tools_list. The
 * built-in names are refused while reading, so no definition in the list can carry one.
 */
#include "extensions/subagents.hpp"

#include "common/ascii.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "extensions/extension_files.hpp"

#include <nlohmann/json.hpp>


namespace velmo {

namespace fs = std::filesystem;

namespace {

// Names that always mean the built-in subagents.
bool is_reserved_subagent_name(std::string_view name) {
  // "Explore" and "EXPLORE" are reserved too, while "general-purpose" is compared exactly, so
  // "General-Purpose" is not caught here.
  return name == "general-purpose" || ascii_lower(name) == "explore";
}

std::optional<SubagentDef> read_subagent(const fs::path& file, const ExtensionRoot& root,
                                         std::vector<std::string>* notes) {
  if (file.extension() != ".md") return std::nullopt;
  const std::optional<std::string> text = read_small_text_file(file, definition_folder(root), notes);
  if (!text) return std::nullopt;
  FrontMatter front = parse_front_matter(*text);
  std::string name(front_matter_field(front, "name").value_or(utf8_lossy(file.stem().native())));
  // Runs on the final name, so a file "Explore.md" without a "name" field is refused just like one
  // that sets it.
  if (!is_valid_extension_name(name) || is_blank_text(front.body) || is_reserved_subagent_name(name))
    return std::nullopt;
  const std::optional<std::string_view> tools = front_matter_field(front, "tools");
  // Without a "tools" field the list stays empty, which stands for no restriction.
  return SubagentDef{.name = std::move(name),
                     .description = std::string(front_matter_field(front, "description").value_or("")),
                     .tools = tools ? split_tools_list(*tools) : std::vector<std::string>{},
                     .prompt = std::move(front.body),
                     .scope = root.scope,
                     .path = extension_path_text(file)};
}

}  // namespace

void to_json(nlohmann::json& out, const SubagentDef& subagent) {
  out = nlohmann::json::object();
  out["name"] = subagent.name;
  out["description"] = subagent.description;
  out["tools"] = subagent.tools;
  out["scope"] = subagent.scope;
  out["path"] = subagent.path;
}

std::vector<std::string> split_tools_list(std::string_view value) {
  std::vector<std::string> tools;
  while (true) {
    const std::size_t comma = value.find(',');
    // Without a comma left, `comma` is npos and substr takes the whole rest. "Read, ,Grep" gives
    // the pieces "Read", "" and "Grep", of which the empty one is dropped.
    const std::string_view piece = trim_unicode(value.substr(0, comma));
    if (!piece.empty()) tools.emplace_back(piece);
    // Tested after the piece is stored, since the last piece has no comma behind it. An empty
    // value ends here in the first round with an empty list.
    if (comma == std::string_view::npos) return tools;
    value.remove_prefix(comma + 1);
  }
}

std::vector<SubagentDef> list_subagents(const fs::path& data_dir, const std::optional<std::string>& cwd,
                                        std::vector<std::string>* notes) {
  const auto read = [notes](const fs::path& file, const ExtensionRoot& root) {
    return read_subagent(file, root, notes);
  };
  return collect_definitions<SubagentDef>(extension_roots(data_dir, cwd, kAgentsFolder), read);
}

}  // namespace velmo
