// Debian's chromium as the agent's browser in tests. Tests run as root, where it refuses to
// start without --no-sandbox, which the program never adds, and Debian's launcher resets
// CHROMIUM_FLAGS; so tests start this wrapper of their own instead. Its second flag leaves every
// host name unresolved, so that nothing leaves 127.0.0.1.
#pragma once

#include "support/temp_dir.hpp"

#include <filesystem>

namespace velmo::testing {

inline constexpr const char* kDebianChromium = "/usr/bin/chromium";

inline void write_chromium_wrapper(const std::filesystem::path& path) {
  write_file(path, std::string("#!/bin/sh\nexec ") + kDebianChromium +
                       " --no-sandbox '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1' \"$@\"\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
}

}  // namespace velmo::testing
