// The options of a child process that runs in a private environment: HOME and the XDG folders
// inside the test's folder, no session bus, display or keyring of the machine, output piped.
// Tests that include this link velmo_runtime.
#pragma once

#include "runtime/process.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace velmo::testing {

inline rt::ProcessOptions private_session(const TempDir& tmp, std::vector<std::string> argv) {
  std::filesystem::create_directories(tmp / "home");
  std::filesystem::create_directories(tmp / "run");
  ::chmod((tmp / "run").c_str(), 0700);
  rt::ProcessOptions options;
  options.argv = std::move(argv);
  options.env = {{"HOME", (tmp / "home").string()},
                 {"XDG_RUNTIME_DIR", (tmp / "run").string()},
                 {"XDG_DATA_HOME", (tmp / "home/data").string()},
                 {"XDG_CONFIG_HOME", (tmp / "home/config").string()},
                 {"XDG_CACHE_HOME", (tmp / "home/cache").string()},
                 {"LC_ALL", "C.UTF-8"}};
  options.env_remove = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL"};
  options.stdout_mode = rt::Stdio::pipe;
  options.stderr_mode = rt::Stdio::pipe;
  return options;
}

}  // namespace velmo::testing
