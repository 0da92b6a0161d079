// What a remote run gives back, and the reading of its client's failures: which ends are
// failures of the client or the connection rather than of the command, and the short messages
// that tell the user what to do about them.
#pragma once

#include "remote/remote_target.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace velmo {

// A finished run of a remote command. The command's own exit code is not judged here.
struct RemoteOutput {
  // Standard output, byte for byte.
  std::string out = {};
  // Standard error as UTF-8, invalid sequences replaced by U+FFFD.
  std::string err = {};
  // The local client's exit code; -1 when it ended by a signal.
  int code = 0;

  bool operator==(const RemoteOutput&) const = default;
};

// Whether the run failed in the client or the connection: ssh's 255, a wsl client that ended
// without an exit code, or a Docker client's own failure (daemon, container, no sh). Any other
// end is the result of the command on the target.
bool is_remote_transport_failure(RemoteKind kind, const RemoteOutput& output);

// The message for a client's failure output, by the first matching rule of the target's kind.
std::string classify_remote_error(const RemoteTarget& target, std::string_view err);

// wsl writes its own failures in UTF-16 to standard output: for a wsl run that ended without an
// exit code, standard error becomes the decoded standard output and standard error together.
void fix_wsl_output(RemoteKind kind, RemoteOutput& output);

// UTF-16LE (with a byte-order mark, or by the share of small high bytes) or else UTF-8, invalid
// parts replaced by U+FFFD, leading byte-order marks dropped.
std::string decode_wsl_output(std::string_view bytes);

// `text` trimmed, and when it has more than `n` characters its first `n` and "…".
std::string clip_text(std::string_view text, std::size_t n);

}  // namespace velmo
