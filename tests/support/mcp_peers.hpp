// The MCP servers from the npm registry that tests run as peers: scripts/install-node-peers
// installs them into <build>/node-peers, and a test starts each as it needs it.
#pragma once

#include "mcp/mcp_http.hpp"
#include "runtime/process.hpp"
#include "support/loopback_port.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace velmo::testing {

// The program of one @modelcontextprotocol server package ("server-everything",
// "server-filesystem"), to be run by node; a test failure when it is not installed.
inline std::filesystem::path mcp_peer_program(const std::string& package) {
  const auto program = build_dir() / "node-peers/node_modules/@modelcontextprotocol" / package / "dist/index.js";
  if (!std::filesystem::exists(program))
    ADD_FAILURE() << program << " is missing: run scripts/install-node-peers " << build_dir();
  return program;
}

// The entry of mcp.json that runs server-everything over stdio by node's full path (PATH is then
// the login shell's, as for a user's server).
inline nlohmann::json everything_entry() {
  std::string node = "node";
  for (const char* folder : {"/usr/local/bin", "/usr/bin", "/bin"})
    if (std::filesystem::exists(std::filesystem::path(folder) / "node")) {
      node = (std::filesystem::path(folder) / "node").string();
      break;
    }
  return {{"command", node}, {"args", {mcp_peer_program("server-everything").string(), "stdio"}}};
}

// The parameters of "initialize" that a test's or the benchmark's client sends, named `client`.
inline nlohmann::json mcp_initialize_params(const std::string& client) {
  return {{"protocolVersion", std::string(kMcpProtocolVersion)},
          {"capabilities", nlohmann::json::object()},
          {"clientInfo", {{"name", client}, {"version", "1.0"}}}};
}

// server-everything serving one of its HTTP transports ("streamableHttp" at /mcp, "sse" at /sse)
// on 127.0.0.1 alone (tests/support/listen_loopback.cjs), in a process group of its own that
// ends with the object. A port taken between its choice and the server's start is tried again.
// The SDK's server reaches for the global `crypto`, which Node 18 (Debian 12's) has only with
// --experimental-global-webcrypto; later versions take the flag and have it anyway.
class McpHttpPeer {
 public:
  explicit McpHttpPeer(const std::string& transport) {
    const auto program = mcp_peer_program("server-everything");
    for (int attempt = 0; attempt < 3 && !m_ready; ++attempt) start(program, transport);
    if (!m_ready) ADD_FAILURE() << "server-everything " << transport << " did not start";
  }

  bool ready() const { return m_ready; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

 private:
  void start(const std::filesystem::path& program, const std::string& transport) {
    m_port = free_port();
    rt::ProcessOptions options;
    options.argv = {"node", program.string(), transport};
    options.env = {{"PORT", std::to_string(m_port)},
                   {"NODE_OPTIONS", "--experimental-global-webcrypto --require " +
                                        (source_dir() / "tests/support/listen_loopback.cjs").string()}};
    options.stdout_mode = rt::Stdio::null;
    options.stderr_mode = rt::Stdio::null;
    auto child = rt::spawn_process(options);
    if (!child) {
      ADD_FAILURE() << child.error();
      return;
    }
    m_server.emplace(std::move(*child));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
      if (m_server->try_wait()) break;  // ended: the port was taken
      if (accepts_connections(m_port)) {
        m_ready = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_server.reset();
  }

  int m_port = 0;
  bool m_ready = false;
  std::optional<rt::Child> m_server;  // its group ends with it
};

}  // namespace velmo::testing
