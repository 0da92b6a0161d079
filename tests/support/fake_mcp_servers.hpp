// Scripted stdio MCP servers (tests/mcp/fake_mcp_tools_server.py) for the manager's tests: each
// config's server logs the methods it receives and writes its pid into the test's folder.
#pragma once

#include "mcp/mcp_config.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velmo::testing {

// As the program does at start: a write to a server that has just ended (its group killed by a
// close while the connection's writer was waiting for room) fails with EPIPE instead of ending
// the test.
inline const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

class FakeMcpServers {
 public:
  // The entry of mcp.json for the server `name` that follows `script`; its log and pid file are
  // named after `name`.
  nlohmann::json entry(const std::string& name, nlohmann::json script = nlohmann::json::object(),
                       int timeout_ms = 30000) const {
    script["log"] = (m_dir / (name + ".log")).string();
    script["pidfile"] = (m_dir / (name + ".pid")).string();
    const auto program = source_dir() / "tests/mcp/fake_mcp_tools_server.py";
    // A PATH of its own: the fakes need no login shell.
    return {{"command", "python3"},
            {"args", {program.string(), script.dump()}},
            {"timeout", timeout_ms},
            {"env", {{"PATH", "/usr/bin:/bin"}}}};
  }

  McpServerConfig config(const std::string& name, nlohmann::json script = nlohmann::json::object(),
                         int timeout_ms = 30000) const {
    auto config = parse_mcp_server(name, entry(name, std::move(script), timeout_ms));
    EXPECT_TRUE(config) << config.error();
    return std::move(*config);
  }

  // The methods the server `name` received, in order (over all its starts).
  std::vector<std::string> methods(const std::string& name) const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(m_dir / (name + ".log")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::size_t count(const std::string& name, const std::string& method) const {
    std::size_t n = 0;
    for (const auto& line : methods(name)) n += line == method;
    return n;
  }

  // The pid of the last start of the server `name` (its process group), or -1.
  pid_t pid(const std::string& name) const {
    const std::string text = read_file(m_dir / (name + ".pid"));
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
  }
  // Waits for the server's pid file and gives the pid; -1 when it does not come.
  pid_t wait_pid(const std::string& name) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid(name) < 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pid(name);
  }

  const std::filesystem::path& dir() const { return m_dir.path(); }

 private:
  TempDir m_dir;
};

}  // namespace velmo::testing
