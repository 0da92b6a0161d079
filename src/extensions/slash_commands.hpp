// Slash commands: Markdown files whose body is a prompt template that the chat input sends in
// place of "/name arguments". The back end lists them; the interface fills in the arguments.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmo {

// One command, its members in this order.
struct CommandInfo {
  std::string name;         // the front matter's "name", else the file's stem
  std::string description;  // the front matter's "description", else empty
  std::string hint;         // what to type after the name: "argument-hint", else "argument_hint"
  std::string body;         // the template
  std::string scope;        // "user", "project" or "plugin:<name>"
  std::string path;         // the file as displayed

  bool operator==(const CommandInfo&) const = default;
};

void to_json(nlohmann::json& out, const CommandInfo& command);

// The commands of the plugins, the user and (with `cwd`) the project, one per name, ascending by
// name, a project's overriding the user's, which overrides a plugin's. Unreadable files, bad
// names and blank templates are left out, and files whose links lead out of their folder or to a
// secret, each adding a line to `notes` when given. Never fails.
std::vector<CommandInfo> list_commands(const std::filesystem::path& data_dir, const std::optional<std::string>& cwd,
                                       std::vector<std::string>* notes = nullptr);

}  // namespace velmo
