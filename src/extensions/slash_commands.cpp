/*
 * Reads Markdown files into CommandInfo records and writes those as JSON. list_commands hands
 * read_command to collect_definitions as a callback; an empty answer from it means the file is no
 * command. Unlike a skill's record, a command's holds the whole body, so nothing here reads the
 * file a second time.
 */
#include "extensions/slash_commands.hpp"

#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "extensions/extension_files.hpp"

#include <nlohmann/json.hpp>


namespace velmo {

namespace fs = std::filesystem;

namespace {

std::optional<CommandInfo> read_command(const fs::path& file, const ExtensionRoot& root,
                                        std::vector<std::string>* notes) {
  // Tested before the file is opened, so other files cost no read and add no note. The case
  // counts: "review.MD" is passed over.
  if (file.extension() != ".md") return std::nullopt;
  const std::optional<std::string> text = read_small_text_file(file, definition_folder(root), notes);
  if (!text) return std::nullopt;
  FrontMatter front = parse_front_matter(*text);
  std::string name(front_matter_field(front, "name").value_or(utf8_lossy(file.stem().native())));
  // The name is checked whether it came from the front matter or from the stem, as "review" does
  // from "review.md".
  if (!is_valid_extension_name(name) || is_blank_text(front.body)) return std::nullopt;
  std::optional<std::string_view> hint = front_matter_field(front, "argument-hint");
  // The spelling with an underscore is looked up only when the one with a hyphen is absent, so the
  // hyphen wins when a file has both.
  if (!hint) hint = front_matter_field(front, "argument_hint");
  // Braced initializers run in order, and the body is moved rather than copied, which is why
  // `front` is not const.
  return CommandInfo{.name = std::move(name),
                     .description = std::string(front_matter_field(front, "description").value_or("")),
                     .hint = std::string(hint.value_or("")),
                     .body = std::move(front.body),
                     .scope = root.scope,
                     .path = extension_path_text(file)};
}

}  // namespace

void to_json(nlohmann::json& out, const CommandInfo& command) {
  out = nlohmann::json::object();
  out["name"] = command.name;
  out["description"] = command.description;
  out["hint"] = command.hint;
  out["body"] = command.body;
  out["scope"] = command.scope;
  out["path"] = command.path;
}

std::vector<CommandInfo> list_commands(const fs::path& data_dir, const std::optional<std::string>& cwd,
                                       std::vector<std::string>* notes) {
  const auto read = [notes](const fs::path& file, const ExtensionRoot& root) {
    return read_command(file, root, notes);
  };
  return collect_definitions<CommandInfo>(extension_roots(data_dir, cwd, kCommandsFolder), read);
}

}  // namespace velmo
