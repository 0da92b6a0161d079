// What other AI tools of this user have set up that the program can take over: their MCP
// servers, skills, commands, subagents and instruction texts, found in those tools' own folders
// of the home folder. The scan only reads.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmo {

struct ImportContext {
  std::filesystem::path home;      // "/" when HOME is unset or empty
  std::filesystem::path data_dir;  // the program's data directory
  std::optional<std::filesystem::path> appdata;  // APPDATA when set and valid text
  std::string site_host;  // the host of the service's site: its servers are never offered
};

// The context of this process: HOME and APPDATA from the environment.
ImportContext import_context(std::filesystem::path data_dir, std::string site_host);

// One thing the user can pick, as the interface receives it (these members, in this order).
struct ImportItem {
  std::string id;
  std::string agent;  // the source's label, "Claude Code"
  std::string kind;   // "mcp", "skill", "command", "agent" or "instructions"
  std::string name;
  std::string detail;
  std::string source;  // the file or folder it comes from, as displayed
  bool exists = false;
  std::optional<std::string> note;
  std::optional<std::string> problem;
};

void to_json(nlohmann::json& out, const ImportItem& item);

// What the apply step carries over for an item.
struct ImportServerPayload {
  nlohmann::json entry;  // the server's entry as "mcp.json" will hold it
};
struct ImportSkillPayload {
  std::filesystem::path folder;
};
struct ImportFilePayload {
  std::filesystem::path file;  // a command's or subagent's Markdown file
};
struct ImportInstructionsPayload {
  std::string text;  // cleaned of the program's own blocks and import lines
};
using ImportPayload =
    std::variant<ImportServerPayload, ImportSkillPayload, ImportFilePayload, ImportInstructionsPayload>;

struct ImportCandidate {
  ImportItem item;
  ImportPayload payload;
};

// Every candidate of the six sources, in scan order, duplicates removed. Never fails: what
// cannot be read is left out.
std::vector<ImportCandidate> collect_import_items(const ImportContext& context);

// "{kind word} «{name}» ({agent})", or "инструкции {agent}".
std::string import_item_label(const ImportItem& item);

// The largest file of another tool the import reads.
inline constexpr std::size_t kImportTextFileMaxBytes = 2097152;

// The text of a regular file (links followed) of at most 2 MiB that is valid UTF-8. A file whose
// links lead to a secret is not read, as for the user's own definitions.
std::optional<std::string> read_import_text_file(const std::filesystem::path& path);

// The words of `text` joined by single blanks, cut to 160 characters and "…" when longer.
std::string one_line_excerpt(std::string_view text);

}  // namespace velmo
