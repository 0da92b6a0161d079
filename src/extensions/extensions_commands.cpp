// The extensions' commands. Of the hook commands the two that only look at the user's file run
// on the calling thread, the two that read a project folder as tasks. The definition lists and
// the user's definition folders are small reads and answer on the calling thread. The plugin
// commands read folders, clone and copy: each is a task, the two that may clone apart from the pool.
#include "extensions/extensions_commands.hpp"

#include "datadir/data_dir.hpp"
#include "extensions/extension_create.hpp"
#include "extensions/hook_config.hpp"
#include "extensions/plugin_install.hpp"
#include "extensions/plugin_sources.hpp"
#include "extensions/plugins.hpp"
#include "extensions/skills.hpp"
#include "extensions/slash_commands.hpp"
#include "extensions/subagents.hpp"

#include <nlohmann/json.hpp>

namespace velmo {

namespace {

struct HooksProjectArgs {
  std::string cwd;
};
VELMO_ARGS(HooksProjectArgs, cwd)

struct HooksTrustArgs {
  std::string cwd;
  bool trust = false;
  std::optional<std::string> fingerprint;  // hooks_project's, of the hooks the page showed
};
VELMO_ARGS(HooksTrustArgs, cwd, trust, fingerprint)

struct ExtensionListArgs {
  std::optional<std::string> cwd;
};
VELMO_ARGS(ExtensionListArgs, cwd)

struct ExtensionDirArgs {
  std::string kind;
};
VELMO_ARGS(ExtensionDirArgs, kind)

struct ExtensionCreateArgs {
  std::string kind;
  std::string name;
};
VELMO_ARGS(ExtensionCreateArgs, kind, name)

struct PluginPreviewArgs {
  std::string source;
};
VELMO_ARGS(PluginPreviewArgs, source)

struct PluginInstallArgs {
  std::string source;
  std::string path;
};
VELMO_ARGS(PluginInstallArgs, source, path)

struct PluginToggleArgs {
  std::string name;
  bool enabled = false;
};
VELMO_ARGS(PluginToggleArgs, name, enabled)

struct PluginNameArgs {
  std::string name;
};
VELMO_ARGS(PluginNameArgs, name)

const std::filesystem::path& data_dir_of(const CommandCall& call) { return call.state<VelmoHome>().data_dir; }

}  // namespace

CommandList extensions_commands() {
  return {
      sync_command("hooks_list", [](const CommandCall& call) { return hooks_list(data_dir_of(call)); }),
      sync_command("hooks_file", [](const CommandCall& call) { return hooks_file(data_dir_of(call)); }),
      async_command<HooksProjectArgs>("hooks_project",
                                      [](const CommandCall& call, HooksProjectArgs args) {
                                        return hooks_project(data_dir_of(call), args.cwd);
                                      }),
      async_command<HooksTrustArgs>("hooks_trust", [](const CommandCall& call, HooksTrustArgs args) {
        return hooks_trust(data_dir_of(call), args.cwd, args.trust, args.fingerprint);
      }),
      sync_command<ExtensionDirArgs>("extension_dir", [](const CommandCall& call, ExtensionDirArgs args) {
        return extension_dir(data_dir_of(call), args.kind);
      }),
      sync_command<ExtensionCreateArgs>("extension_create", [](const CommandCall& call, ExtensionCreateArgs args) {
        return extension_create(data_dir_of(call), args.kind, args.name);
      }),
      sync_command<ExtensionListArgs>("agents_list", [](const CommandCall& call, ExtensionListArgs args) {
        return nlohmann::json(list_subagents(data_dir_of(call), args.cwd));
      }),
      sync_command<ExtensionListArgs>("commands_list", [](const CommandCall& call, ExtensionListArgs args) {
        return nlohmann::json(list_commands(data_dir_of(call), args.cwd));
      }),
      sync_command<ExtensionListArgs>("skills_list", [](const CommandCall& call, ExtensionListArgs args) {
        return nlohmann::json(list_skills(data_dir_of(call), args.cwd));
      }),
      async_command("plugins_list",
                    [](const CommandCall& call) { return nlohmann::json(list_installed_plugins(data_dir_of(call))); }),
      // A clone may take minutes: these two wait apart from the blocking pool.
      long_async_command<PluginPreviewArgs>("plugin_preview", [](const CommandCall& call, PluginPreviewArgs args) {
        return preview_plugin_source(data_dir_of(call), args.source);
      }),
      long_async_command<PluginInstallArgs>("plugin_install", [](const CommandCall& call, PluginInstallArgs args) {
        return install_plugin(data_dir_of(call), args.source, args.path);
      }),
      async_command<PluginToggleArgs>("plugin_toggle", [](const CommandCall& call, PluginToggleArgs args) {
        return toggle_plugin(data_dir_of(call), args.name, args.enabled);
      }),
      async_command<PluginNameArgs>("plugin_remove", [](const CommandCall& call, PluginNameArgs args) {
        return remove_plugin(data_dir_of(call), args.name);
      }),
  };
}

}  // namespace velmo
