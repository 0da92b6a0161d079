// The project's files on a remote target: each operation one short POSIX shell script run through
// the target's client, and the path arithmetic that stands in for the target's own.
#pragma once

#include "agent/tools/project_files.hpp"
#include "remote/remote_probe.hpp"
#include "remote/remote_target.hpp"
#include "remote/ssh.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

namespace velmo::tools {

// Every file operation on the target ends within this limit.
inline constexpr std::chrono::seconds remote_file_limit{60};

// A tool's path argument as an absolute path on the target: trimmed; "/…" normalised as it is;
// "~" and "~/…" from `home`; anything else (the empty text too) below `project`. Glob and Grep
// resolve their "path" with it as well.
std::string remote_resolve_path(std::string_view project, std::string_view home, std::string_view argument);

// Whether `path` is the project folder or lies below it ("/srv/app2" is not in "/srv/app"); every
// path is in a project at "/".
bool remote_place_contains(std::string_view project, std::string_view path);

// The scripts that stat and write run on the target (for measurements beside a bare client).
std::string remote_stat_script(std::string_view path);
std::string remote_write_script(std::string_view path, std::size_t size);

// An error code whose message() is `message`: a failure of the target or its client that the
// file interface passes on as an error code. Not equal to any generic condition.
std::error_code remote_error(std::string message);

// The operations themselves, blocking the calling thread for at most remote_file_limit; a stop
// kills the client. A link is followed.
// stat: a folder, or a file with its size and modification time (GNU stat, else BSD stat); not
// found; the client's message, or "сервер ответил непонятно: {what came}".
[[nodiscard]] FileStatResult remote_stat(const Ssh& ssh, const RemoteTarget& target, std::string_view path,
                                         std::stop_token stop = {});
// read: the bytes; not found; is a directory; the client's message or the target's error text.
[[nodiscard]] FileBytesResult remote_read_file(const Ssh& ssh, const RemoteTarget& target, std::string_view path,
                                               std::stop_token stop = {});
// write: the missing folders made, then the bytes sent to a new file beside the target, which is
// copied over the target in place (keeping its mode, owner, and a link at the path) only when it
// holds exactly the bytes sent: a dropped connection never leaves a cut file. The new file is
// removed in every case. Fails with the client's message or "не удалось записать {path} на
// сервере: {error}".
[[nodiscard]] Status remote_write_file(const Ssh& ssh, const RemoteTarget& target, std::string_view path,
                                       std::string_view bytes, std::stop_token stop = {});

// The project folder `place` on a remote target, as the probe at the turn's start found it: the
// place's path is the probe's. Each operation is a job of its own on the runtime's pool.
class RemoteProjectFiles final : public ProjectFiles {
 public:
  RemoteProjectFiles(Ssh ssh, RemotePlace place, RemoteCheck check);

  const RemotePlace& place() const { return m_place; }
  const RemoteCheck& check() const { return m_check; }

  std::optional<std::filesystem::path> resolve(std::string_view argument) const override;
  bool contains(const std::filesystem::path& path) const override;
  bool is_local() const override { return false; }
  rt::Task<FileStatResult> stat(std::filesystem::path path) const override;
  rt::Task<FileBytesResult> read(std::filesystem::path path) const override;
  rt::Task<void> write(std::filesystem::path path, std::string bytes) const override;

 private:
  Ssh m_ssh;
  RemotePlace m_place;
  RemoteCheck m_check;
};

}  // namespace velmo::tools
