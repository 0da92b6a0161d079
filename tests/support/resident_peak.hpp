// The process's peak resident memory, for tests that show a stream is capped rather than held.
#pragma once

#include <fstream>
#include <string>

namespace velmo::testing {

// VmHWM of /proc/self/status in KiB; -1 when it cannot be read.
inline long resident_peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

}  // namespace velmo::testing
