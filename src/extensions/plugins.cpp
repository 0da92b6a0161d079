/*
 * Finds the plugin folders in the data directory and reads what each one brings: manifest texts,
 * counts, hooks and MCP servers. Nothing is cached, so each call sees the disk as it is. Only
 * switched-off names are stored, in "plugins.json", so a newly added folder is enabled without any
 * registration. plugin_folders supplies the candidates, and the two listing functions combine them
 * with the disabled set, one with full summaries and one with names and folders only. Unreadable
 * or malformed input mostly counts as absent; update_plugins_json is the function that reports
 * failure.
 */
#include "extensions/plugins.hpp"

#include "common/read_json.hpp"
#include "common/utf8.hpp"
#include "extensions/file_locks.hpp"
#include "storage/storage.hpp"
#include "storage/stored_file.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

namespace velmo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxPluginNameBytes = 64;

fs::path plugins_json_path(const fs::path& data_dir) { return data_dir / "plugins.json"; }

std::string display_form(const fs::path& path) { return utf8_lossy(path.native()); }

// The file's JSON; none when it cannot be read or is not JSON.
std::optional<json> read_plugin_json_file(const fs::path& path) {
  auto bytes = read_stored_file(path, kStateFileMaxBytes);
  if (!bytes || !*bytes) return std::nullopt;
  auto read = read_json(**bytes, {.max_bytes = kStateFileMaxBytes});
  if (!read) return std::nullopt;
  // Any kind of JSON value is returned, so callers check for an object before looking up members.
  return std::move(read->value);
}

bool is_dir_at(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool is_file_at(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Entries of a folder that pass `keep`; 0 when it cannot be listed.
template <class Keep>
std::size_t count_entries(const fs::path& folder, Keep keep) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  std::size_t count = 0;
  // An error midway ends the loop and keeps the count reached so far.
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    if (keep(it->path())) ++count;
  }
  return count;
}

std::string manifest_text(const std::optional<json>& manifest, const char* key) {
  if (!manifest) return {};
  auto it = manifest->find(key);
  return it != manifest->end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> mcp_server_names(const fs::path& folder) {
  auto value = read_plugin_mcp_json(folder);
  if (!value || !value->is_object()) return {};
  const json* servers = &*value;
  // The servers may sit under "mcpServers" or directly at the top: {"mcpServers":{"db":{}}} and
  // {"db":{}} both give "db". The pointer refers into `value`, which must outlive it.
  if (auto it = value->find("mcpServers"); it != value->end()) servers = &*it;
  std::vector<std::string> names;
  if (!servers->is_object()) return names;
  // A json object holds its keys sorted, which gives the ascending order without a sort.
  for (const auto& [name, entry] : servers->items()) names.push_back(name);
  return names;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that itself contains `from` is
  // not expanded again and the loop ends. `from` must not be empty.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A path that shell text can hold as it is: letters, digits, "/", ".", "_" and "-".
bool is_shell_plain(std::string_view text) {
  // Blanks, quotes, "$" and non-ASCII bytes all fail the test, and so does an empty text.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-';
  });
}

}  // namespace

void to_json(json& out, const PluginInfo& info) {
  out = {{"name", info.name},         {"description", info.description}, {"version", info.version},
         {"path", info.path},         {"enabled", info.enabled},         {"commands", info.commands},
         {"agents", info.agents},     {"skills", info.skills},           {"hooks", info.hooks},
         {"mcp", info.mcp}};
}

bool is_valid_plugin_name(std::string_view name) {
  // Refusing a leading dot rules out "." and ".." as well as the ".staging" folder. With "/"
  // outside the allowed characters, a valid name is a single path component.
  if (name.empty() || name.size() > kMaxPluginNameBytes || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

std::set<std::string> read_disabled_plugins(const fs::path& data_dir) {
  std::set<std::string> disabled;
  auto value = read_plugin_json_file(plugins_json_path(data_dir));
  if (!value || !value->is_object()) return disabled;
  auto it = value->find("disabled");
  if (it == value->end() || !it->is_array()) return disabled;
  for (const json& name : *it) {
    // Elements that are not texts are skipped without giving up the rest of the list.
    if (name.is_string()) disabled.insert(name.get<std::string>());
  }
  return disabled;
}

Status update_plugins_json(const fs::path& data_dir, std::string_view name, bool enable) {
  const fs::path path = plugins_json_path(data_dir);
  // Held from the read to the save. Otherwise two changes could start from the same set, and the
  // later save would undo the earlier one.
  std::lock_guard lock(shared_file_lock(path));
  // Being a set, it makes repeats harmless: disabling twice leaves one name, and enabling a name
  // that is not there changes nothing. The file is written in either case.
  std::set<std::string> disabled = read_disabled_plugins(data_dir);
  if (enable) {
    disabled.erase(std::string(name));
  } else {
    disabled.insert(std::string(name));
  }
  return save_json_value({.path = path, .is_private = false}, json{{"disabled", disabled}});
}

std::optional<json> read_plugin_manifest(const fs::path& folder) {
  for (const char* candidate : {".claude-plugin/plugin.json", ".velmo-plugin/plugin.json", "plugin.json"}) {
    auto bytes = read_stored_file(folder / candidate, kStateFileMaxBytes);
    // Only a candidate that gives no bytes lets the next one be tried. A broken
    // ".claude-plugin/plugin.json" ends the search with none, even beside a good "plugin.json".
    if (!bytes || !*bytes) continue;
    auto read = read_json(**bytes, {.max_bytes = kStateFileMaxBytes});
    if (!read || !read->value.is_object()) return std::nullopt;
    return std::move(read->value);
  }
  return std::nullopt;
}

bool is_plugin_dir(const fs::path& folder) {
  // A broken manifest does not rule the folder out, as one of the other signs is enough.
  return read_plugin_manifest(folder) || is_dir_at(folder / "commands") || is_dir_at(folder / "agents") ||
         is_dir_at(folder / "skills") || is_file_at(folder / "hooks" / "hooks.json") ||
         is_file_at(folder / ".mcp.json");
}

std::size_t count_md_files(const fs::path& folder) {
  // The case matters, so "README.MD" is not counted, and a file named just ".md" has no extension.
  // The entry's type is not checked.
  return count_entries(folder, [](const fs::path& entry) { return entry.extension() == ".md"; });
}

PluginInfo read_plugin_info(std::string name, const fs::path& folder, bool enabled) {
  // Read once for both texts. The name is the caller's: a "name" in the manifest is not consulted
  // here.
  const auto manifest = read_plugin_manifest(folder);
  return {.name = std::move(name),
          .description = manifest_text(manifest, "description"),
          .version = manifest_text(manifest, "version"),
          .path = display_form(folder),
          .enabled = enabled,
          .commands = count_md_files(folder / "commands"),
          .agents = count_md_files(folder / "agents"),
          .skills = count_entries(folder / "skills", [](const fs::path& skill) { return is_file_at(skill / "SKILL.md"); }),
          .hooks = load_plugin_hooks(folder).size(),
          .mcp = mcp_server_names(folder)};
}

namespace {

// The plugin folders of "plugins" with their names, ascending by name.
std::vector<EnabledPlugin> plugin_folders(const fs::path& data_dir) {
  std::vector<EnabledPlugin> folders;
  std::error_code error;
  // A missing "plugins" folder sets the error and gives an empty list.
  fs::directory_iterator it(data_dir / "plugins", error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const fs::path& folder = it->path();
    // Bytes that are not UTF-8 become replacement characters, which the name check then refuses.
    std::string name = utf8_lossy(folder.filename().native());
    // The name is tested before is_plugin_dir, which may have to read a manifest. A link to a
    // folder passes, because is_directory follows links.
    if (!is_dir_at(folder) || !is_valid_plugin_name(name) || !is_plugin_dir(folder)) continue;
    folders.push_back({.name = std::move(name), .root = folder});
  }
  // Directory iteration has no defined order, so the ascending order comes from this sort.
  std::sort(folders.begin(), folders.end(), [](const EnabledPlugin& a, const EnabledPlugin& b) { return a.name < b.name; });
  return folders;
}

}  // namespace

std::vector<PluginInfo> list_installed_plugins(const fs::path& data_dir) {
  const std::set<std::string> disabled = read_disabled_plugins(data_dir);
  std::vector<PluginInfo> plugins;
  for (EnabledPlugin& plugin : plugin_folders(data_dir)) {
    // Worked out before the name is moved from in the next line.
    const bool enabled = !disabled.contains(plugin.name);
    plugins.push_back(read_plugin_info(std::move(plugin.name), plugin.root, enabled));
  }
  return plugins;
}

// Names and folders only: every turn start asks, and the summaries would read every file.
std::vector<EnabledPlugin> enabled_plugins(const fs::path& data_dir) {
  const std::set<std::string> disabled = read_disabled_plugins(data_dir);
  std::vector<EnabledPlugin> enabled = plugin_folders(data_dir);
  std::erase_if(enabled, [&](const EnabledPlugin& plugin) { return disabled.contains(plugin.name); });
  return enabled;
}

std::optional<json> read_plugin_mcp_json(const fs::path& folder) {
  auto value = read_plugin_json_file(folder / ".mcp.json");
  // The displayed form is used because JSON texts must stay UTF-8.
  if (value) replace_plugin_root(*value, display_form(folder));
  return value;
}

void replace_plugin_root(json& value, std::string_view folder) {
  if (value.is_string()) {
    replace_all(value.get_ref<std::string&>(), kPluginRootPlaceholder, folder);
  } else if (value.is_array() || value.is_object()) {
    // Iterating an object visits its values, and the recursion reaches texts at any depth.
    // Numbers, booleans and null match neither branch and stay unchanged.
    for (json& member : value) replace_plugin_root(member, folder);
  }
}

std::vector<HookEntry> load_plugin_hooks(const fs::path& folder) {
  auto bytes = read_stored_file(folder / "hooks" / "hooks.json", kStateFileMaxBytes);
  // Bytes that are not UTF-8 give no hooks at all, and the parser is not called.
  if (!bytes || !*bytes || !is_valid_utf8(**bytes)) return {};
  auto entries = parse_hooks_json(**bytes);
  if (!entries) return {};
  const std::string shown = display_form(folder);
  // "/data/plugins/lint" is written into the command, while "/data/My Plugins/lint" has a blank
  // and leaves the placeholder for the shell. A path that was changed for display holds non-ASCII
  // characters, so it is not put in either.
  const bool replace = is_shell_plain(shown);
  for (HookEntry& entry : *entries) {
    if (replace) replace_all(entry.command, kPluginRootPlaceholder, shown);
    // Set for each hook, replaced or not, and with the native path, so a folder name that is not
    // UTF-8 still arrives byte for byte.
    entry.env.emplace_back("CLAUDE_PLUGIN_ROOT", folder.native());
  }
  return std::move(*entries);
}

}  // namespace velmo
