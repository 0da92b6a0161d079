// The other tools the import knows and where each keeps its settings in the home folder.
#pragma once

#include "importer/import_scan.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace velmo {

// How an MCP configuration file of another tool is read.
enum class McpFileFormat {
  json,         // {"mcpServers": {...}}, or the bare map in a file named "mcp.json"
  claude_user,  // user-wide "mcpServers" and a "projects" map of folders with their own
  codex_toml,   // a TOML table "mcp_servers"
};

struct McpConfigFile {
  std::filesystem::path path;
  McpFileFormat format;
};

struct ImportSource {
  std::string id;
  std::string label;
  std::vector<McpConfigFile> mcp_files;
  std::vector<std::filesystem::path> skills;
  std::vector<std::filesystem::path> commands;
  std::vector<std::filesystem::path> agents;
  std::vector<std::filesystem::path> instructions;
};

// The six sources in scan order, their paths under the context's home folder.
std::vector<ImportSource> import_sources(const ImportContext& context);

}  // namespace velmo
