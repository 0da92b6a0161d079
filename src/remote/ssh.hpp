// The programs that reach remote hosts, containers and WSL distributions: set up at start, the
// Docker client looked for on first use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

inline constexpr std::string_view bare_docker_program = "docker";

// The shared state object: a plain value that callers copy when they keep it.
struct Ssh {
  std::string ssh_program = "ssh";
  // The bare name until the client is looked for (on the first remote_programs()); then its full
  // path, or the bare name when no usual place has it.
  std::string docker_program = std::string(bare_docker_program);
  std::string wsl_program = "wsl";
  // Where ssh keeps its shared-connection sockets; none when there is no safe folder for them.
  std::optional<std::filesystem::path> control_dir = {};

  bool operator==(const Ssh&) const = default;
};

// Builds the state for a data directory: the "ssh" folder in it for shared connections. The
// Docker client is left for its first use, since looking for it waits for the login shell's
// PATH; this starts that capture in the background, so that the first use seldom waits.
Ssh build_ssh_state(const std::filesystem::path& data_dir);

// The Docker client from the usual places (the login shell's PATH, the process's PATH, HOME),
// looked for on the first call, which waits for the login shell's PATH; later calls give the
// same answer.
std::string docker_program();

// The "ssh" folder of the data directory, created with mode 0700, when its path leaves room in a
// socket address for ssh's own socket names (at most 45 bytes) and it is a folder of ours that
// no one else can enter: a real folder (no link), owned by this user, mode 0700 after set-up.
std::optional<std::filesystem::path> prepare_control_dir(const std::filesystem::path& data_dir);

// Whether an existing path is such a folder.
bool is_private_folder(const std::filesystem::path& path);

// Where the Docker client is looked for, in order: the entries of the login shell's PATH, of
// the process's PATH, ".docker/bin" and ".orbstack/bin" in the home folder, then the fixed
// install folders. Empty and relative PATH entries are skipped: they name the current folder,
// and a program found there would be whatever that folder holds.
std::vector<std::filesystem::path> docker_candidate_dirs(const std::optional<std::string>& login_path,
                                                         const std::optional<std::string>& process_path,
                                                         const std::optional<std::filesystem::path>& home);

// The first folder in which "docker" is a regular file (links followed), as its full path;
// "docker" when none has one.
std::string find_docker(const std::vector<std::filesystem::path>& dirs);

// The process-wide copy that the remote runner reads. Only the first call takes effect; it
// answers whether this one did.
bool publish_remote_programs(const Ssh& ssh);
// None until set-up has published it. A bare Docker client name is answered with
// docker_program(), so the first call may wait for the login shell (at most its time limit).
std::optional<Ssh> remote_programs();

}  // namespace velmo
