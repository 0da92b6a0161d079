/*
 * Installs a plugin by building a hidden copy inside the plugins folder and then renaming it into
 * place, so a half-made copy does not appear under the plugin's name. install_plugin finds the
 * offered entry, takes its folder from the source or a fresh clone, copies it and hands the copy
 * to replace_plugin for the swap. Switching and removing change the registry of switched-off
 * names, which installing only reads.
 */
#include "extensions/plugin_install.hpp"

#include "extensions/copy_dir.hpp"
#include "remote/remote_source.hpp"
#include "storage/storage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <stdio.h>

namespace velmo {

namespace fs = std::filesystem;

namespace {

// What follows these 7 characters in an entry's path is the remote's JSON text.
constexpr std::string_view kRemoteEntryPrefix = "remote:";

fs::path plugins_dir(const fs::path& data_dir) { return data_dir / "plugins"; }

// Renames without replacing what another installation may have put there meanwhile.
std::error_code rename_no_replace_at(const fs::path& from, const fs::path& to) {
  // The kernel checks and renames in one step, so nothing can appear at `to` in between; an
  // existing target gives EEXIST.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // These two errors mean that the filesystem or kernel lacks the flag, and only they lead to the
  // plain rename. Others, EEXIST included, go back to the caller.
  if (errno != EINVAL && errno != ENOSYS) return std::error_code(errno, std::system_category());
  std::error_code error;
  fs::rename(from, to, error);
  return error;
}

// Used where a result is already settled, so a failed clean-up must not hide it; leftovers may
// stay on disk.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// The remote entry's plugin folder in a fresh clone of its repository.
Result<fs::path> fetch_remote_plugin(const fs::path& data_dir, std::string_view remote_text,
                                     const PluginSourceTimings& timings) {
  const Remote remote = TRY(parse_remote_json(remote_text));
  const fs::path clone = TRY(git_clone_plugin(data_dir, remote.url, remote.ref, timings));
  const fs::path folder = remote.path.empty() ? clone : clone / remote.path;
  // Joining an absolute remote.path would discard the clone's path altogether, so the joined
  // folder is checked against the clone before use.
  std::optional<fs::path> real_folder = plugin_folder_inside(folder, clone);
  if (!real_folder) return fail(fmt::format("в {} нет плагина", remote_source_label(remote.url, remote.path)));
  return std::move(*real_folder);
}

// Puts the finished copy in the plugin's place. An installed plugin is moved aside first and
// deleted only once the copy is in place; when that fails it is moved back.
Status replace_plugin(const fs::path& copy, const fs::path& target, const PluginInstallOptions& options) {
  auto rename_into_place = [&] {
    return options.rename_into_place ? options.rename_into_place(copy, target) : rename_no_replace_at(copy, target);
  };
  if (!something_at(target)) {
    if (std::error_code error = rename_into_place()) {
      remove_quietly(copy);
      return fail(io_error_text(error));
    }
    return {};
  }
  // Plugin "lint" moves to ".lint-old-" plus a random id. Staying in the same parent keeps this a
  // rename within one folder, and the id avoids clashes with other installations.
  const fs::path aside = target.parent_path() / fmt::format(".{}-old-{}", target.filename().native(), new_random_id());
  // When this first move fails the installed plugin has not moved, so only the copy needs
  // deleting.
  if (std::error_code error = rename_no_replace_at(target, aside)) {
    remove_quietly(copy);
    return fail(io_error_text(error));
  }
  if (std::error_code error = rename_into_place()) {
    // The old plugin goes back before the copy is deleted, and the caller gets the error of the
    // failed swap.
    rename_no_replace_at(aside, target);
    remove_quietly(copy);
    return fail(io_error_text(error));
  }
  remove_quietly(aside);
  return {};
}

}  // namespace

Result<PluginInfo> install_plugin(const fs::path& data_dir, std::string_view source, std::string_view path,
                                  const PluginInstallOptions& options) {
  const fs::path source_dir(source);
  std::vector<PluginPreviewEntry> entries = read_marketplace(data_dir, source_dir);
  // Only a path the source offers now is accepted, and the folder name comes from that entry, not
  // from the caller.
  auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& offered) { return offered.path == path; });
  if (entry == entries.end()) return fail("плагин не найден в источнике");
  const std::string name = entry->name;

  fs::path folder;
  if (path.starts_with(kRemoteEntryPrefix)) {
    folder = TRY(fetch_remote_plugin(data_dir, path.substr(kRemoteEntryPrefix.size()), options.timings));
  } else {
    // "." means the source folder is itself the plugin; "./tools/lint" becomes "tools/lint" under
    // the source.
    folder = path == "." ? source_dir : source_dir / without_leading_dot_slashes(path);
  }

  const fs::path plugins = plugins_dir(data_dir);
  std::error_code error;
  fs::create_directories(plugins, error);
  if (error) return fail(io_error_text(error));
  // The copy sits beside its final place because a rename cannot cross filesystems.
  const fs::path copy = plugins / fmt::format(".{}-{}", name, new_random_id());
  if (auto copied = copy_dir_all(folder, copy); !copied) {
    remove_quietly(copy);
    return fail(fmt::format("не удалось скопировать плагин: {}", copied.error().text));
  }
  const fs::path target = plugins / name;
  // On failure replace_plugin has already deleted the copy, so returning early here leaves nothing
  // to clean up.
  TRY(replace_plugin(copy, target, options));
  const bool enabled = !read_disabled_plugins(data_dir).contains(name);
  return read_plugin_info(name, target, enabled);
}

Status toggle_plugin(const fs::path& data_dir, std::string_view name, bool enabled) {
  return update_plugins_json(data_dir, name, enabled);
}

Status remove_plugin(const fs::path& data_dir, std::string_view name) {
  // Checked before the name becomes part of a path, because remove_all deletes whatever it is
  // given: ".." under the plugins folder would be the data directory itself.
  if (!is_valid_plugin_name(name)) return fail("неверное имя плагина");
  const fs::path folder = plugins_dir(data_dir) / name;
  std::error_code error;
  if (!fs::is_directory(folder, error)) return fail(fmt::format("плагина «{}» нет", name));
  fs::remove_all(folder, error);
  // Returning here leaves the registry untouched, so a switched-off plugin that was only partly
  // deleted stays switched off.
  if (error) return fail(io_error_text(error));
  // The name is gone from the registry too, so that a later installation starts switched on.
  (void)update_plugins_json(data_dir, name, true);
  return {};
}

}  // namespace velmo
