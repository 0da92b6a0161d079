// Where plugins come from: a local folder or a git repository holding one plugin, or a catalogue
// (".claude-plugin/marketplace.json") of plugins in its sub-folders and in other repositories.
// Git sources are cloned into ".staging" of the plugins folder.
#pragma once

#include "common/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

inline constexpr const char* github_host_variable = "VELMO_GITHUB_HOST";

// The host of "github" catalogue entries: VELMO_GITHUB_HOST when set and not empty, else the
// built-in one.
std::string github_host();

struct PluginSourceTimings {
  std::chrono::milliseconds clone_limit = std::chrono::minutes(10);  // a clone that takes longer is ended
  std::chrono::seconds staging_age = std::chrono::hours(1);          // older clones go at the next clone
};

// A plugin in another git repository.
struct Remote {
  std::string url;
  std::string path;  // the folder inside the repository; may be empty
  std::string ref;   // branch or tag; may be empty
};

// {"url":…,"path":…,"ref":…}, compact and in that order.
std::string remote_json_text(const Remote& remote);
// "url" required, "path" and "ref" optional; fails with the JSON error's text.
[[nodiscard]] Result<Remote> parse_remote_json(std::string_view text);

// One plugin a source offers.
struct PluginPreviewEntry {
  std::string name;
  std::string description;
  std::string version;
  std::string path;  // ".", the catalogue's folder text, or "remote:" and the Remote's JSON
  std::size_t commands = 0;
  std::size_t agents = 0;
  std::size_t skills = 0;
  std::size_t hooks = 0;
  std::vector<std::string> mcp;
  bool installed = false;
  std::optional<std::string> remote;  // the label of a plugin in another repository
};

void to_json(nlohmann::json& out, const PluginPreviewEntry& entry);

// A trimmed source text beginning "https://", "http://", "git@" or "ssh://".
bool is_git_address(std::string_view source);

// Clones the address (at `ref` when not empty) into a new folder of ".staging", after removing
// clones older than the staging age. Fails with "git не установлен", "не удалось скачать: {}"
// (git's error, or that it did not answer within the limit) or the system's error text; a failed
// clone leaves no folder.
[[nodiscard]] Result<std::filesystem::path> git_clone_plugin(const std::filesystem::path& data_dir,
                                                             std::string_view address, std::string_view ref,
                                                             const PluginSourceTimings& timings = {});

// The catalogue's entry for `folder_text` when it names a plugin folder inside the catalogue's
// folder (links resolved) with a valid name.
std::optional<PluginPreviewEntry> resolve_marketplace_entry(const std::filesystem::path& catalogue,
                                                            const std::set<std::string>& installed,
                                                            std::string_view folder_text,
                                                            std::string_view catalogue_name);

// What the folder offers: itself as one plugin, or the catalogue's usable entries in order.
// Never fails; broken entries are left out.
std::vector<PluginPreviewEntry> read_marketplace(const std::filesystem::path& data_dir,
                                                 const std::filesystem::path& folder);

// The command's body: {"source": the folder read, "plugins": the entries}. A git address is
// cloned first; a plain "http://" one only from a host on this machine.
[[nodiscard]] Result<nlohmann::json> preview_plugin_source(const std::filesystem::path& data_dir,
                                                           std::string_view source,
                                                           const PluginSourceTimings& timings = {});

// The folder with its links resolved, when it and `root` both resolve, it lies in `root` (by whole
// path components; `root` itself counts) and it looks like a plugin; none otherwise.
std::optional<std::filesystem::path> plugin_folder_inside(const std::filesystem::path& folder,
                                                          const std::filesystem::path& root);

// A catalogue's folder text without its leading "./" sequences.
std::string_view without_leading_dot_slashes(std::string_view text);

// The plugins folder's ".staging".
std::filesystem::path plugin_staging_dir(const std::filesystem::path& data_dir);

}  // namespace velmo
