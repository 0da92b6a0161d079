// What a folder on a remote target offers before a project uses it: its resolved path, the
// user's home folder, the system, and whether git and ripgrep are there.
#pragma once

#include "common/result.hpp"
#include "remote/remote_target.hpp"
#include "remote/ssh.hpp"

#include <nlohmann/json_fwd.hpp>

#include <stop_token>
#include <string>
#include <string_view>

namespace velmo {

struct RemoteCheck {
  std::string path;    // the folder as the target's shell reports it ("pwd"), normalised
  std::string home;    // the user's home folder on the target, normalised
  std::string system;  // "uname -sr", or "unknown"
  bool git = false;
  bool rg = false;

  bool operator==(const RemoteCheck&) const = default;
};

// {"path", "home", "system", "git", "rg"}.
void to_json(nlohmann::json& out, const RemoteCheck& check);

// Probes `path` on the target ("~" and "~/…" name the home folder) for at most 25 s, blocking the
// calling thread; a stop ends it at once. Fails with the client's message, "{kind} {target}: нет
// папки {path}" or "{kind} {target} ответил непонятно: {what came}".
[[nodiscard]] Result<RemoteCheck> probe_remote_place(const Ssh& ssh, const RemoteTarget& target, std::string_view path,
                                                     std::stop_token stop = {});

}  // namespace velmo
