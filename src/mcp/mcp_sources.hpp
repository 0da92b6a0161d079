// Where the MCP servers of a piece of work come from: the enabled plugins, the user's "mcp.json"
// and, while the user trusts the folder's current files, the project's ".mcp.json" and
// ".velmo/mcp.json". Later sources replace same-named servers of earlier ones.
#pragma once

#include "common/function_ref.hpp"
#include "common/result.hpp"
#include "mcp/mcp_config.hpp"
#include "storage/stored_file.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

inline constexpr std::string_view kUserMcpFile = "mcp.json";

// A project file as read once: its fingerprint and its servers both come from these bytes.
struct ProjectMcpFile {
  std::filesystem::path path;
  StoredFileBytes bytes;  // an error when unreadable, no bytes when it is gone
};

// How the project files are read (a test records the reads).
using McpFileReader = FunctionRef<StoredFileBytes(const std::filesystem::path&)>;

// The whole project file, within the cap of a state file; refused (link_refusal_category) when
// its links lead out of the project folder or to a secret.
StoredFileBytes read_mcp_source_file(const std::filesystem::path& path);

// The folder's ".mcp.json" and ".velmo/mcp.json", in that order, each when it is a regular file
// (links followed) and not the user's own "mcp.json" (paths compared component by component).
std::vector<std::filesystem::path> project_mcp_files(const std::filesystem::path& data_dir,
                                                     const std::filesystem::path& folder);

std::vector<ProjectMcpFile> read_project_mcp_files(const std::vector<std::filesystem::path>& files,
                                                   McpFileReader reader = &read_mcp_source_file);

// SHA-256 of the file's bytes in lower-case hex; empty when it cannot be read.
std::string sha256_file_hex(const std::filesystem::path& path);

// Empty for no file; the bare hash for ".velmo/mcp.json" alone; else "{name}={hash}" per file
// joined with ";".
std::string project_mcp_fingerprint(const std::vector<std::filesystem::path>& files);
std::string project_mcp_fingerprint(const std::vector<ProjectMcpFile>& files);

// Whether "trusted-mcp.json" holds the files' current fingerprint for the folder; never for none.
bool project_mcp_trusted(const std::filesystem::path& data_dir, const std::filesystem::path& folder,
                         const std::vector<std::filesystem::path>& files);
bool project_mcp_trusted(const std::filesystem::path& data_dir, const std::filesystem::path& folder,
                         const std::vector<ProjectMcpFile>& files);

// The servers of all files, a later file's replacing an earlier's; the first file's error fails
// the whole.
[[nodiscard]] Result<McpServerMap> merge_mcp_files(const std::vector<std::filesystem::path>& files);
[[nodiscard]] Result<McpServerMap> merge_mcp_files(const std::vector<ProjectMcpFile>& files);

// Plugins, then the user file, then the trusted project's files (`folder`: the work's project
// folder, none without one). Only the user file can fail the load; a broken plugin file
// ("MCP плагина {}: {}") or trusted project ("MCP: {}") is left out with a line on standard error.
[[nodiscard]] Result<McpServerMap> load_mcp_servers(const std::filesystem::path& data_dir,
                                                    const std::optional<std::filesystem::path>& folder,
                                                    McpFileReader reader = &read_mcp_source_file);

}  // namespace velmo
