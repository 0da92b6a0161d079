// The loopback SSH server (loopback_sshd.hpp) as a program, for tests that run the whole program
// against it (the interface in the web engine):
//
//   loopback_sshd [--masters DIR] [--home DIR] [HOST...]
//
// Starts sshd on 127.0.0.1 and prints "sshd <port> <user> <client configuration>" on its first
// line. Each HOST is a name that the client configuration maps to 127.0.0.1 and the port, so a
// host list read from a ~/.ssh/config can name it; clients run tests/support/ssh/ssh with
// VELMO_TEST_SSH_CONFIG set to that configuration. Runs until SIGTERM or SIGINT, then ends the
// shared-connection masters whose sockets are in DIR (a data directory's "ssh" folder: they
// outlive the program that started them), then sshd, and removes its folder. With --home, the
// sessions' HOME is DIR, so that the targets' login shells read start files of the test's own.
#include "support/loopback_sshd.hpp"

#include <csignal>
#include <cstdio>
#include <fstream>

namespace {

// Host names are typed by tests; one that could end the block or start another is refused.
bool plain_host(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

bool add_hosts(const std::filesystem::path& config, int port, const std::vector<std::string>& hosts) {
  std::ofstream out(config, std::ios::app);
  for (const std::string& host : hosts) {
    if (!plain_host(host)) {
      std::fprintf(stderr, "loopback_sshd: not a plain host name: %s\n", host.c_str());
      return false;
    }
    out << "Host " << host << "\n  HostName 127.0.0.1\n  Port " << port << "\n";
  }
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // threads started below inherit the mask

  std::optional<std::filesystem::path> masters;
  std::vector<std::string> session_env;
  std::vector<std::string> hosts;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--masters" && i + 1 < argc)
      masters = argv[++i];
    else if (arg == "--home" && i + 1 < argc)
      session_env.push_back(std::string("HOME=") + argv[++i]);
    else
      hosts.emplace_back(arg);
  }

  auto sshd = velmo::testing::LoopbackSshd::start(velmo::testing::LoginStartFiles::skipped, session_env);
  if (!sshd) {
    std::fprintf(stderr, "loopback_sshd: %s\n", sshd.error().c_str());
    return 1;
  }
  const std::filesystem::path config = (*sshd)->folder() / "ssh_config";
  if (!add_hosts(config, (*sshd)->port(), hosts)) return 1;
  if (masters) (*sshd)->end_masters_with_server(*masters);
  std::printf("sshd %d %s %s\n", (*sshd)->port(), (*sshd)->user().c_str(), config.c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop_signals, &signal);
  return 0;
}
