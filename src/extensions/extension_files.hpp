// What skills, subagents and slash commands share: the folders searched for one kind of
// definition with the scope each gives, the reader of small text files, the front matter of a
// Markdown definition and the check of a definition's name.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// The folder names of the three kinds inside a root's parent.
inline constexpr std::string_view kSkillsFolder = "skills";
inline constexpr std::string_view kAgentsFolder = "agents";
inline constexpr std::string_view kCommandsFolder = "commands";

// One folder searched for definitions of one kind; it need not exist.
struct ExtensionRoot {
  std::filesystem::path path;
  std::string scope;  // "plugin:<name>", "user" or "project"

  bool operator==(const ExtensionRoot&) const = default;
};

// The folders of one kind (`kind` is the folder name), in the order their definitions are read,
// a later one overriding an earlier: the enabled plugins' by name, the data directory's, then
// with a project folder its ".claude" and ".velmo" ones. A project folder that is the data
// directory's (the home folder as project) is left out. Only builds paths, besides reading the
// plugin list.
std::vector<ExtensionRoot> extension_roots(const std::filesystem::path& data_dir, const std::optional<std::string>& cwd,
                                           std::string_view kind);

// The largest definition file read.
inline constexpr std::size_t kSmallTextFileMaxBytes = 524288;

// The folder a definition of `root` must not leave through links: the project for a project's,
// the plugin's own folder for a plugin's; none for the user's own, where only a link to a secret
// is refused.
std::optional<std::filesystem::path> definition_folder(const ExtensionRoot& root);

// The text of a regular file of at most `max_bytes` (512 KiB unless told) in valid UTF-8 whose
// links stay inside `folder` (none: anywhere) and lead to no secret; none otherwise, whatever the
// reason. A file left out for where its links lead adds a line to `notes`, when given.
std::optional<std::string> read_small_text_file(const std::filesystem::path& path,
                                                const std::optional<std::filesystem::path>& folder,
                                                std::vector<std::string>* notes = nullptr,
                                                std::size_t max_bytes = kSmallTextFileMaxBytes);

// A definition split into its header fields (keys lower-cased, values unquoted) and its body.
struct FrontMatter {
  std::map<std::string, std::string> fields;
  std::string body;

  bool operator==(const FrontMatter&) const = default;
};

// Splits a leading block of "key: value" lines between two "---" lines from the body. Only flat
// keys are read: no lists, multi-line values, escapes or comments. Never fails: without a closed
// block the whole text is the body.
FrontMatter parse_front_matter(std::string_view text);

// Not empty, and only letters and numbers of any script, "-" and "_".
bool is_valid_extension_name(std::string_view name);

// A path as the interface and the model are shown it (invalid UTF-8 replaced).
std::string extension_path_text(const std::filesystem::path& path);

// The entries of a folder; none when it cannot be listed, and the listing stops at an entry that
// cannot be read.
std::vector<std::filesystem::path> folder_entries(const std::filesystem::path& folder);

// A field's value when the front matter has the key, even when empty.
std::optional<std::string_view> front_matter_field(const FrontMatter& front, std::string_view key);

// The definitions `read` (entry path, root → optional definition) makes of the roots' entries,
// one per `name`: a later root's replaces an earlier one's. Ascending by name.
template <class Definition, class Read>
std::vector<Definition> collect_definitions(const std::vector<ExtensionRoot>& roots, Read read) {
  std::map<std::string, Definition> by_name;
  for (const ExtensionRoot& root : roots) {
    for (const std::filesystem::path& entry : folder_entries(root.path)) {
      std::optional<Definition> definition = read(entry, root);
      if (definition) by_name.insert_or_assign(definition->name, std::move(*definition));
    }
  }
  std::vector<Definition> definitions;
  definitions.reserve(by_name.size());
  for (auto& [name, definition] : by_name) definitions.push_back(std::move(definition));
  return definitions;
}

}  // namespace velmo
