// Names under /dev that are not ordinary files: the shell's own network connections
// (/dev/tcp/HOST/PORT, /dev/udp/HOST/PORT, which bash opens as sockets in a redirection) and the
// machine's disks and partitions.
#pragma once

#include "agent/guard/guard_paths.hpp"

#include <string_view>

namespace velmo::guard {

// Whether a redirection's target opens a network connection: bash connects to the host and port
// that a /dev/tcp/… or /dev/udp/… path names, for reading as for writing.
bool is_network_redirection(const ShellState& state, std::string_view target);

// Whether the word names a device of the machine below /dev (a disk, a partition, a volume),
// rather than a terminal, the null device, a descriptor or a network path.
bool is_disk_device(const ShellState& state, std::string_view word);

} // namespace velmo::guard
