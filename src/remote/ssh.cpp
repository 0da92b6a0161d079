// Building the remote programs' state at start, the Docker client's search, and the
// process-wide copy of the state.
#include "remote/ssh.hpp"

#include "common/utf8.hpp"
#include "login_shell/login_shell.hpp"
#include "runtime/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace velmo {
namespace {

// A socket address holds 104 bytes with its end; ssh appends up to 58 bytes of its own to the
// folder's path.
constexpr std::size_t kSocketPathLimit = 103;
constexpr std::size_t kSshSocketNameBytes = 58;

bool is_private_folder_stat(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0777) == 0700;
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

void add_path_entries(std::vector<fs::path>& dirs, const std::optional<std::string>& path_value) {
  if (!path_value) return;
  std::string_view rest = *path_value;
  while (true) {
    std::size_t colon = rest.find(':');
    fs::path entry(std::string(rest.substr(0, colon)));
    if (entry.is_absolute()) dirs.push_back(std::move(entry));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
}

std::mutex g_programs_mutex;
std::optional<Ssh> g_programs;

}  // namespace

bool is_private_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && is_private_folder_stat(st);
}

std::optional<fs::path> prepare_control_dir(const fs::path& data_dir) {
  fs::path dir = data_dir / "ssh";
  if (utf8_lossy(dir.native()).size() + kSshSocketNameBytes > kSocketPathLimit) return std::nullopt;
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return std::nullopt;
  // Opened without following a link, so that the mode is set on this very folder and only
  // when it is ours.
  rt::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  bool ours = ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
  if (ours && (st.st_mode & 07777) != 0700) (void)::fchmod(fd.get(), 0700);
  bool usable = ours && ::fstat(fd.get(), &st) == 0 && is_private_folder_stat(st);
  if (!usable) return std::nullopt;
  return dir;
}

std::vector<fs::path> docker_candidate_dirs(const std::optional<std::string>& login_path,
                                            const std::optional<std::string>& process_path,
                                            const std::optional<fs::path>& home) {
  std::vector<fs::path> dirs;
  add_path_entries(dirs, login_path);
  add_path_entries(dirs, process_path);
  if (home && home->is_absolute()) {
    dirs.push_back(*home / ".docker/bin");
    dirs.push_back(*home / ".orbstack/bin");
  }
  for (const char* fixed : {"/usr/local/bin", "/opt/homebrew/bin", "/Applications/Docker.app/Contents/Resources/bin",
                            "/Applications/OrbStack.app/Contents/MacOS/xbin"})
    dirs.emplace_back(fixed);
  return dirs;
}

std::string find_docker(const std::vector<fs::path>& dirs) {
  for (const fs::path& dir : dirs) {
    fs::path candidate = dir / "docker";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate.string();
  }
  return "docker";
}

Ssh build_ssh_state(const fs::path& data_dir) {
  // A slow profile would hold up whoever asks first; start-up never waits for it.
  prefetch_login_path();
  Ssh ssh;
  ssh.control_dir = prepare_control_dir(data_dir);
  return ssh;
}

std::string docker_program() {
  static const std::string found = [] {
    std::optional<fs::path> home;
    if (auto value = env_value("HOME")) home = fs::path(*value);
    return find_docker(docker_candidate_dirs(cached_login_path(), env_value("PATH"), home));
  }();
  return found;
}

bool publish_remote_programs(const Ssh& ssh) {
  std::lock_guard lock(g_programs_mutex);
  if (g_programs) return false;
  g_programs = ssh;
  return true;
}

std::optional<Ssh> remote_programs() {
  std::optional<Ssh> programs;
  {
    std::lock_guard lock(g_programs_mutex);
    programs = g_programs;
  }
  // Looked for outside the lock: the search may wait for the login shell.
  if (programs && programs->docker_program == bare_docker_program) programs->docker_program = docker_program();
  return programs;
}

}  // namespace velmo
