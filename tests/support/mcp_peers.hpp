// The MCP servers from the npm registry that tests run as peers: scripts/install-node-peers
// installs them into <build>/node-peers, and a test starts each as it needs it.
#pragma once

#include "support/test_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace velmo::testing {

// The program of one @modelcontextprotocol server package ("server-everything",
// "server-filesystem"), to be run by node; a test failure when it is not installed.
inline std::filesystem::path mcp_peer_program(const std::string& package) {
  const auto program = build_dir() / "node-peers/node_modules/@modelcontextprotocol" / package / "dist/index.js";
  if (!std::filesystem::exists(program))
    ADD_FAILURE() << program << " is missing: run scripts/install-node-peers " << build_dir();
  return program;
}

}  // namespace velmo::testing
