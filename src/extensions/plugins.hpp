// Installed plugins: one folder per plugin in "plugins" of the data directory, switched off by
// name in "plugins.json". What each plugin brings (summary, hooks, MCP servers) with its folder
// put in for "${CLAUDE_PLUGIN_ROOT}".
#pragma once

#include "common/result.hpp"
#include "extensions/hook_config.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

inline constexpr std::string_view kPluginRootPlaceholder = "${CLAUDE_PLUGIN_ROOT}";

// The summary of one plugin, its members in this order.
struct PluginInfo {
  std::string name;
  std::string description;  // the manifest's, when it is a text
  std::string version;      // the manifest's, when it is a text
  std::string path;         // the folder as displayed
  bool enabled = true;
  std::size_t commands = 0;  // entries of "commands" ending in ".md"
  std::size_t agents = 0;    // entries of "agents" ending in ".md"
  std::size_t skills = 0;    // folders of "skills" holding a "SKILL.md"
  std::size_t hooks = 0;     // entries load_plugin_hooks gives
  std::vector<std::string> mcp;  // server names of ".mcp.json", ascending
};

void to_json(nlohmann::json& out, const PluginInfo& info);

// An installed plugin that is not switched off.
struct EnabledPlugin {
  std::string name;
  std::filesystem::path root;
};

// 1 to 64 bytes of ASCII letters, digits, "-", "." and "_", not starting with ".".
bool is_valid_plugin_name(std::string_view name);

// The text names of "disabled" in "plugins.json"; none when the file is missing or broken.
std::set<std::string> read_disabled_plugins(const std::filesystem::path& data_dir);

// Takes the name out of "disabled" (enable) or puts it in, and writes "plugins.json" as
// {"disabled": [names ascending]}. Changes from several threads or processes are made one after
// another. Fails with the save's text.
[[nodiscard]] Status update_plugins_json(const std::filesystem::path& data_dir, std::string_view name, bool enable);

// The first of ".claude-plugin/plugin.json", ".velmo-plugin/plugin.json", "plugin.json" that can
// be read decides: its object, or none when it holds anything else.
std::optional<nlohmann::json> read_plugin_manifest(const std::filesystem::path& folder);

// A manifest, a "commands", "agents" or "skills" folder, or a "hooks/hooks.json" or ".mcp.json" file.
bool is_plugin_dir(const std::filesystem::path& folder);

// Entries whose extension is exactly "md"; 0 when the folder cannot be listed.
std::size_t count_md_files(const std::filesystem::path& folder);

PluginInfo read_plugin_info(std::string name, const std::filesystem::path& folder, bool enabled);

// Every installed plugin, ascending by name.
std::vector<PluginInfo> list_installed_plugins(const std::filesystem::path& data_dir);

// The installed plugins that are enabled, ascending by name.
std::vector<EnabledPlugin> enabled_plugins(const std::filesystem::path& data_dir);

// The plugin's ".mcp.json" with the placeholder replaced in every text; none when the file is
// missing, unreadable or not JSON.
std::optional<nlohmann::json> read_plugin_mcp_json(const std::filesystem::path& folder);

// Replaces every placeholder in the texts of `value` (object keys left alone).
void replace_plugin_root(nlohmann::json& value, std::string_view folder);

// The hooks of the plugin's "hooks/hooks.json" (none when it cannot be read or parsed), each with
// CLAUDE_PLUGIN_ROOT in its environment. The placeholder in a command is replaced by the folder
// only when the folder's path needs no quoting in shell text; otherwise the shell expands it
// from that variable.
std::vector<HookEntry> load_plugin_hooks(const std::filesystem::path& folder);

}  // namespace velmo
