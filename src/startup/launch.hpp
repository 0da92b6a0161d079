// What start-up works out before the desktop shell exists: the relaunch marker left by the
// updater, whether to start hidden, the compiled-in configuration, and the fatal failures that
// end the process.
#pragma once

#include "config/app_context.hpp"
#include "config/embedded.hpp"
#include "config/site_address.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// The three values that the run function hands to the set-up step.
struct SetupInputs {
  // Present exactly when a usable relaunch marker was read: its version, possibly empty.
  std::optional<std::string> relaunch_version;
  bool start_hidden = false;
  // Started by the updater's relaunch: the main window is later shown without taking focus.
  bool relaunched = false;
};

// What a usable relaunch marker says.
struct RelaunchMarker {
  bool hidden = false;
  std::string version;
};

// Consumes the marker: whenever its metadata can be read the file is deleted, whatever its age
// or content. It is usable when its age in whole seconds at `now` is under 600 and not negative
// and its content is JSON; `hidden` counts only as the JSON boolean true and `version` only as a
// JSON string. Every problem is passed over in silence. The entry at the path itself is examined:
// a link, a pipe or a device there is deleted unread, and a stale marker is not read at all.
std::optional<RelaunchMarker> consume_relaunch_marker(const std::filesystem::path& path,
                                                      std::chrono::system_clock::time_point now);

// Whether one of the arguments (the program's own path included) is exactly "--hidden".
bool has_hidden_argument(std::span<const char* const> arguments);

SetupInputs setup_inputs(bool hidden_argument, const std::optional<RelaunchMarker>& marker);

// Writes "{text}: {cause}" and a line feed to standard error and ends the process at once with
// exit status 101.
[[noreturn]] void fatal_failure(std::string_view text, std::string_view cause);

// Marks every descriptor from 3 up close-on-exec, so that a program this process turns into
// inherits none of them: libraries leave some without the flag (pooled connections, wake-up
// pairs), and the single-instance lock must be free for the new program.
void close_descriptors_on_exec();

// Replaces the process with the restart's program (the event loop has ended), its descriptors
// from 3 up closed. Returns only when that fails, after writing "перезапуск: {reason}" to
// standard error.
void exec_restart(const std::string& executable, const std::vector<std::string>& arguments);

// Waits, on a thread of its own, for the children this process already has at its start: those
// of the program it was before a restart (its web processes end once their connections close),
// which nothing in this program knows and which would otherwise stay zombies. Call it first,
// before the program starts children of its own.
void reap_inherited_children();

// Builds the compiled-in configuration on a thread of its own with an 8 MiB stack and waits for
// it. Ends the process through the fatal path when the thread cannot be made or the build fails.
AppContext build_context_on_own_thread(const InterfaceFilesTable& files, const SiteAddress& site);

}  // namespace velmo
