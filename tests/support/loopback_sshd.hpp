// A real SSH server on loopback for tests: the system's sshd, started by the test on 127.0.0.1
// only, on a port the test picks, with its keys, configuration and log in the test's own folder;
// the login is the user running the tests, so the target is this machine. The client side goes
// through tests/support/ssh/ssh, which runs ssh with the configuration made here, so that the
// real ~/.ssh is never read or written. Ended with the test: the shared-connection masters by
// `ssh -O exit`, sshd by its pid.
#pragma once

#include "common/result.hpp"
#include "remote/remote_target.hpp"
#include "runtime/process.hpp"
#include "support/loopback_port.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

#include <fmt/format.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmo::testing {

// The client wrapper: /usr/bin/ssh with the configuration that VELMO_TEST_SSH_CONFIG names.
inline std::filesystem::path test_ssh_program() { return source_dir() / "tests/support/ssh/ssh"; }

// Makes an Ed25519 key pair without a passphrase: `path` and `path`.pub.
inline Status make_ssh_key(const std::filesystem::path& path) {
  auto run = rt::run_collect(
      {.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "velmo-test", "-f", path.string()}}, {},
      {.time_limit = std::chrono::seconds(60)});
  if (!run) return fail(run.error());
  if (!run->status.success()) return fail("ssh-keygen: " + run->err);
  return {};
}

// Whether the sessions' login shell reads the user's start files. bash run by sshd reads
// ~/.bashrc when it is the top-level shell; with SHLVL=1 in the session's environment it counts
// itself as nested and does not. Skipped, a test depends neither on how long the user's start
// files take nor on what they do in the real home folder (some write there).
enum class LoginStartFiles { skipped, read };

class LoopbackSshd {
 public:
  // Makes the keys and configuration in a new temporary folder and starts sshd; fails with what
  // went wrong (sshd's log included). `set_env` ("NAME=VALUE" each) is set in every session, over
  // sshd's own PATH too: stand_ins_first gives a PATH that puts a folder of stand-ins first.
  static Result<std::unique_ptr<LoopbackSshd>> start(LoginStartFiles start_files = LoginStartFiles::skipped,
                                                     std::vector<std::string> set_env = {}) {
    std::unique_ptr<LoopbackSshd> sshd(new LoopbackSshd());
    sshd->m_start_files = start_files;
    sshd->m_set_env = std::move(set_env);
    TRY(sshd->prepare());
    TRY(sshd->launch());
    return sshd;
  }

  // "PATH=" with `dir` first, then this process's PATH.
  static std::string stand_ins_first(const std::filesystem::path& dir) {
    const char* path = std::getenv("PATH");
    return fmt::format("PATH={}:{}", dir.string(), path ? path : "/usr/bin:/bin");
  }

  LoopbackSshd(const LoopbackSshd&) = delete;
  LoopbackSshd& operator=(const LoopbackSshd&) = delete;

  ~LoopbackSshd() {
    for (const auto& dir : m_control_dirs) end_masters(dir);
    if (m_sshd) {
      ::kill(m_sshd->pid(), SIGTERM);
      m_sshd->wait({}, std::chrono::seconds(30));
    }
    m_reader = {};  // stops and joins
  }

  const std::filesystem::path& folder() const { return m_dir.path(); }
  int port() const { return m_port; }
  const std::string& user() const { return m_user; }
  // user@127.0.0.1:port
  RemoteTarget target() const { return {.name = "127.0.0.1", .user = m_user, .port = static_cast<std::uint16_t>(m_port)}; }
  std::filesystem::path authorized_keys() const { return m_dir / "authorized_keys"; }
  std::filesystem::path known_hosts() const { return m_dir / "known_hosts"; }
  // What sshd has logged so far.
  std::string log() const {
    std::lock_guard lock(m_log_mutex);
    return m_log;
  }

  // A folder for the test's shared-connection sockets (a data directory's "ssh" folder), whose
  // masters are ended with the server.
  void end_masters_with_server(const std::filesystem::path& control_dir) { m_control_dirs.push_back(control_dir); }

  // Ends the master of every socket in `control_dir`.
  void end_masters(const std::filesystem::path& control_dir) const {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(control_dir, error)) {
      if (!entry.is_socket(error)) continue;
      (void)rt::run_collect({.argv = {test_ssh_program().string(), "-o", "ControlPath=" + entry.path().string(), "-O",
                                      "exit", "127.0.0.1"}},
                            {}, {.time_limit = std::chrono::seconds(30)});
    }
  }

 private:
  LoopbackSshd() : m_config_env("VELMO_TEST_SSH_CONFIG", (m_dir / "ssh_config").c_str()) {}

  Status prepare() {
    if (m_dir.path().empty()) return fail("no temporary folder");
    const passwd* entry = ::getpwuid(::geteuid());
    if (!entry) return fail("no user database entry for this user");
    m_user = entry->pw_name;
    TRY(make_ssh_key(m_dir / "host_key"));
    TRY(make_ssh_key(m_dir / "client_key"));
    write_file(authorized_keys(), read_file(m_dir / "client_key.pub"));
    write_file(m_dir / "ssh_config", fmt::format("Host *\n"
                                                 "  IdentityFile \"{0}/client_key\"\n"
                                                 "  IdentitiesOnly yes\n"
                                                 "  IdentityAgent none\n"
                                                 "  UserKnownHostsFile \"{0}/known_hosts\"\n"
                                                 "  GlobalKnownHostsFile /dev/null\n"
                                                 "  UpdateHostKeys no\n"
                                                 "  PasswordAuthentication no\n"
                                                 "  KbdInteractiveAuthentication no\n",
                                                 m_dir.path().string()));
    return make_privilege_separation_folder();
  }

  // sshd running as root needs its empty privilege-separation folder, which Debian's service
  // makes and a machine without the service lacks.
  static Status make_privilege_separation_folder() {
    if (::geteuid() != 0) return {};
    if (::mkdir("/run/sshd", 0755) == 0) return {};
    if (errno == EEXIST) return {};
    return fail(fmt::format("cannot make /run/sshd: {}", std::strerror(errno)));
  }

  void write_server_config(int port) {
    write_file(m_dir / "sshd_config", fmt::format("Port {1}\n"
                                                  "ListenAddress 127.0.0.1\n"
                                                  "HostKey \"{0}/host_key\"\n"
                                                  "PidFile \"{0}/sshd.pid\"\n"
                                                  "AuthorizedKeysFile \"{0}/authorized_keys\"\n"
                                                  "UsePAM no\n"
                                                  "StrictModes no\n"
                                                  "PasswordAuthentication no\n"
                                                  "KbdInteractiveAuthentication no\n"
                                                  "PubkeyAuthentication yes\n"
                                                  "PermitRootLogin prohibit-password\n"
                                                  "PrintMotd no\n"
                                                  "PrintLastLog no\n"
                                                  "LogLevel INFO\n"
                                                  "{2}",
                                                  m_dir.path().string(), port, set_env_line()));
  }

  // sshd takes only its first SetEnv line, so every variable goes on one, each quoted.
  std::string set_env_line() const {
    std::vector<std::string> entries = m_set_env;
    if (m_start_files == LoginStartFiles::skipped) entries.insert(entries.begin(), "SHLVL=1");
    if (entries.empty()) return {};
    std::string line = "SetEnv";
    for (const std::string& entry : entries) {
      line += " \"";
      for (char c : entry) {
        if (c == '"' || c == '\\') line += '\\';
        line += c;
      }
      line += '"';
    }
    return line + "\n";
  }

  // Starts sshd on a port that was free a moment ago, again on another one when that port was
  // taken meanwhile.
  Status launch() {
    std::string why = "no free port";
    for (int attempt = 0; attempt < 20; ++attempt) {
      int port = free_port();
      if (port <= 0) continue;
      write_server_config(port);
      auto child = rt::spawn_process({.argv = {"/usr/sbin/sshd", "-D", "-e", "-f", (m_dir / "sshd_config").string()},
                                      .stdin_mode = rt::Stdio::null,
                                      .stdout_mode = rt::Stdio::null,
                                      .stderr_mode = rt::Stdio::pipe});
      if (!child) return fail(child.error());
      std::string said;
      bool listening = read_until_listening(*child, port, said);
      if (listening) {
        m_port = port;
        m_log = std::move(said);
        m_sshd.emplace(std::move(*child));
        start_reader();
        return {};
      }
      child->kill_group(SIGKILL);
      child->wait({});
      why = said;
      if (said.find("Address already in use") == std::string::npos) break;
    }
    return fail("sshd did not start: " + why);
  }

  // Reads sshd's log until it says it listens on `port`; false when it ended first (or after a
  // deadline that only catches a hang).
  static bool read_until_listening(rt::Child& child, int port, std::string& said) {
    const std::string ready = fmt::format("Server listening on 127.0.0.1 port {}.", port);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int fd = child.stderr_pipe().get();
    while (said.find(ready) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (rt::wait_fd(fd, POLLIN, {}, left) != rt::WaitResult::ready) return false;
      char buffer[4096];
      ssize_t count = ::read(fd, buffer, sizeof buffer);
      if (count <= 0) return false;
      said.append(buffer, static_cast<std::size_t>(count));
    }
    return true;
  }

  // Keeps reading the log, so that sshd never waits on a full pipe and tests can look at it.
  void start_reader() {
    m_reader = std::jthread([this](std::stop_token token) {
      int fd = m_sshd->stderr_pipe().get();
      char buffer[4096];
      while (rt::wait_fd(fd, POLLIN, token) == rt::WaitResult::ready) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count <= 0) return;
        std::lock_guard lock(m_log_mutex);
        m_log.append(buffer, static_cast<std::size_t>(count));
      }
    });
  }

  TempDir m_dir;
  ScopedEnv m_config_env;
  LoginStartFiles m_start_files = LoginStartFiles::skipped;
  std::vector<std::string> m_set_env;
  std::string m_user;
  int m_port = -1;
  std::optional<rt::Child> m_sshd;
  mutable std::mutex m_log_mutex;
  std::string m_log;
  std::jthread m_reader;
  std::vector<std::filesystem::path> m_control_dirs;
};

}  // namespace velmo::testing
