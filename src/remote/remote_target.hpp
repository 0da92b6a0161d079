// Remote targets (SSH hosts, Docker containers, WSL distributions) and places on them: their text
// forms ("ssh://", "docker://", "wsl://"), the check of target names, the normal form of remote
// paths and the quoting of text for the POSIX shell on a target. Pure text work, callable from
// any thread.
#pragma once

#include "common/shell_quote.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

enum class RemoteKind : std::uint8_t { ssh = 0, docker = 1, wsl = 2 };

// "ssh://", "docker://", "wsl://".
std::string_view remote_scheme(RemoteKind kind);
// The local client as failure messages name it: "ssh", "docker", "wsl.exe".
std::string_view remote_program_word(RemoteKind kind);
// The word that opens the probe's messages: "сервер", "контейнер", "WSL".
std::string_view remote_kind_word(RemoteKind kind);

struct RemoteTarget {
  // The host name or address for ssh (an IPv6 address without brackets), the container name for
  // docker, the distribution name for wsl.
  std::string name = {};
  // The login for ssh; the user inside the container or distribution otherwise.
  std::optional<std::string> user = {};
  // Only ssh targets have one.
  std::optional<std::uint16_t> port = {};
  RemoteKind kind = RemoteKind::ssh;

  bool operator==(const RemoteTarget&) const = default;
};

// A folder or file on a target; `path` is always in normal form (see normalize_remote_path).
struct RemotePlace {
  RemoteTarget target = {};
  std::string path = {};

  bool operator==(const RemotePlace&) const = default;
};

// The characters besides letters and digits that names may hold: container and distribution
// names and the users of Docker and WSL targets; SSH host names (":" for IPv6 addresses, "%" for
// their zone).
inline constexpr std::string_view remote_name_chars = "._-";
inline constexpr std::string_view ssh_host_chars = "._-:%";

// A name is valid when it is not empty, does not begin with "-", and every character is a
// letter or number of any script or one of the ASCII characters of `extra`.
bool is_valid_remote_name(std::string_view name, std::string_view extra);

// "[user@]host[:port]", "[user@][address][:port]" or a bare IPv6 address; blanks around it are
// ignored. None for a text that is no valid target (a bad port gives none, not a target without
// one).
std::optional<RemoteTarget> parse_ssh_target(std::string_view text);
// "[user@]name"; a port is never accepted.
std::optional<RemoteTarget> parse_docker_target(std::string_view text);
std::optional<RemoteTarget> parse_wsl_target(std::string_view text);

// The display and address form: "user@host:port", with an IPv6 address in brackets.
std::string remote_target_text(const RemoteTarget& target);

// The place a remote path names ("ssh://user@host:22/a/b"); none for any text that is not a
// well-formed remote path, which callers then take as a local path. Nothing is decoded.
std::optional<RemotePlace> parse_remote_path(std::string_view text);
// The remote path of `path` on `target` (normalised first), and of a place. Inverse to
// parse_remote_path.
std::string format_remote_path(const RemoteTarget& target, std::string_view path);
std::string format_remote_target(const RemotePlace& place);

// An absolute path without empty, "." or ".." segments and without a final "/" (except the root
// "/"); ".." at the root is dropped and a relative text is read from the root.
std::string normalize_remote_path(std::string_view text);

// Every text put into a command line for the shell on a target goes through shell_quote
// (common/shell_quote.hpp).
// The shell form of a folder in which "~" (alone or as "~/...") stands for the user's home
// folder on the target; any other text is quoted as it is.
std::string quote_remote_dir(std::string_view text);

}  // namespace velmo
