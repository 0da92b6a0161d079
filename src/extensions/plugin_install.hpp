// Installing a plugin that a source offers into the plugins folder, switching plugins on and off
// and removing them.
#pragma once

#include "common/result.hpp"
#include "extensions/plugin_sources.hpp"
#include "extensions/plugins.hpp"

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace velmo {

struct PluginInstallOptions {
  PluginSourceTimings timings = {};
  // Renames the finished copy into the plugin's place (a test seam); the system's rename when empty.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename_into_place;
};

// Finds the entry of `path` in the source again, clones it when it lives in another repository,
// and copies it into the plugins folder under its name. An installed plugin of that name is
// replaced only once the new copy is complete, and stays when the replacement fails. The
// plugin keeps its switched-off state. Fails with "плагин не найден в источнике",
// "в {} нет плагина", "не удалось скопировать плагин: {}", the clone's messages or the system's
// error text.
[[nodiscard]] Result<PluginInfo> install_plugin(const std::filesystem::path& data_dir, std::string_view source,
                                                std::string_view path, const PluginInstallOptions& options = {});

// Switches the plugin on or off in the registry, whether or not it is installed.
[[nodiscard]] Status toggle_plugin(const std::filesystem::path& data_dir, std::string_view name, bool enabled);

// Deletes the plugin's folder and takes its name out of "disabled". Fails with
// "неверное имя плагина", "плагина «{}» нет" or the system's error text.
[[nodiscard]] Status remove_plugin(const std::filesystem::path& data_dir, std::string_view name);

}  // namespace velmo
