// A real proxy on loopback for tests: tinyproxy from the system, started by the test on a free
// port with its log in the test's folder, and ended (by its process id) with the test.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/loopback_port.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace velmo::testing {

class Tinyproxy {
 public:
  explicit Tinyproxy(const TempDir& dir) : m_log(dir / "tinyproxy.log") {
    for (int attempt = 0; attempt < 5 && m_pid <= 0; ++attempt) start(dir, free_port());
  }
  ~Tinyproxy() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
  bool running() const { return m_pid > 0; }
  int port() const { return m_port; }
  std::string log() const { return read_file(m_log); }

 private:
  void start(const TempDir& dir, int port) {
    if (port <= 0) return;
    const auto config = dir / "tinyproxy.conf";
    write_file(config, fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\nLogFile \"{}\"\nLogLevel Info\n"
                                            "MaxClients 20\nAllow 127.0.0.1\n",
                                            port, m_log.string()));
    const std::string program = "tinyproxy";
    std::vector<std::string> args = {program, "-d", "-c", config.string()};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return;
    // Ready once it accepts connections; give up when it ended (say, the port was taken meanwhile).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
      if (accepts_connections(port)) {
        m_pid = pid;
        m_port = port;
        return;
      }
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  std::filesystem::path m_log;
  pid_t m_pid = -1;
  int m_port = -1;
};

}  // namespace velmo::testing
