// The updater on Linux: the release manifest at the service, a gzip-compressed executable signed
// with minisign, installed beside the running executable and started again by exec.
//
// The manifest: {"version", "notes", "platforms": {"linux-x86_64": {"url", "signature"}}}, where
// "signature" is the .minisig text. The signature's trusted comment must read
// "velmo {version} {platform}", so that an older package signed with the same key is never
// installed as a newer version.
#pragma once

#include "common/result.hpp"
#include "config/semantic_version.hpp"
#include "desktop/app.hpp"
#include "http/client.hpp"
#include "platform/minisign.hpp"
#include "platform/updater.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velmo::platform {

// The largest package (compressed) that is downloaded, and the largest program it may hold.
inline constexpr std::uint64_t max_package_bytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t max_program_bytes = std::uint64_t{1} << 30;

struct LinuxUpdaterSettings {
  std::string endpoint;       // the manifest's URL
  MinisignKey public_key;     // the signer's key
  SemanticVersion current;    // the running program's version
  std::string platform;       // the manifest's key of this machine ("linux-x86_64")
  std::filesystem::path executable;      // the running program, as it was at start
  std::vector<std::string> arguments;    // this launch's command line, program first
  http::ClientSettings client;
};

// "linux-" and the machine's architecture as this program was built for it.
std::string updater_platform();

// The running program's path as /proc/self/exe names it now (read at start: a replaced file's
// link no longer names a usable path). Fails with the system's text.
[[nodiscard]] Result<std::filesystem::path> current_executable();

// The command line of a restart: the launch's arguments without "--hidden", since the relaunch
// marker alone decides whether the program comes back hidden.
std::vector<std::string> restart_arguments(const std::vector<std::string>& arguments);

// Fails when the HTTP client cannot be made.
[[nodiscard]] Result<std::shared_ptr<Updater>> make_linux_updater(LinuxUpdaterSettings settings);

// Writes the gzip-compressed program in `package` beside `executable` as a new file with the old
// file's mode, flushes it and renames it over the old one. Fails with the folder and the
// system's text; nothing is left behind then.
[[nodiscard]] Status install_program(const std::filesystem::path& executable, std::string_view package);

// The add-on (slot 8) that registers `updater` as the state object platform::Updater.
std::unique_ptr<desktop::Addon> updater_addon(std::shared_ptr<Updater> updater);

}  // namespace velmo::platform
