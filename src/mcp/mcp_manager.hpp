// The MCP client's shared state: the live MCP servers of the whole application.
#pragma once

#include "datadir/data_dir.hpp"
#include "guarded/guarded.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace velmo {

// One live server with its connection; defined with the MCP client.
struct McpServer;

// The shared state object, held by a shared pointer. Nothing connects at start.
struct McpManager {
  McpManager(std::filesystem::path data_dir, std::string client_version)
      : home(std::move(data_dir)), version(std::move(client_version)) {}

  const std::filesystem::path home;  // the data directory
  const std::string version;         // the program's version, sent as the client's
  // By server name; the mutex is held only while the map is looked up or changed.
  Guarded<std::map<std::string, std::shared_ptr<McpServer>>> servers;
};

std::shared_ptr<McpManager> make_mcp_manager(const VelmoHome& home, std::string app_version);

}  // namespace velmo
