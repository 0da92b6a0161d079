/*
 * Builds the server map for one piece of work by laying sources over each other, and decides
 * whether a project's files may take part. The load starts with the plugins, adds the user's file
 * and, given a folder, reads the project files into memory. Their hashes form a fingerprint that
 * is checked against the trust list, and the same bytes are then parsed. The order of insertion
 * carries the precedence, since a later insertion overwrites an equal name. The functions keep no
 * state of their own between calls.
 */
#include "mcp/mcp_sources.hpp"

#include "extensions/plugins.hpp"
#include "extensions/trust_list.hpp"
#include "storage/linked_file.hpp"
#include "storage/sha256.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>

namespace velmo {

namespace fs = std::filesystem;

namespace {

// The path's names without "." and the empty name a trailing "/" leaves.
std::vector<fs::path> path_components(const fs::path& path) {
  // Works on the text alone: "/a/./b/" gives "/", "a", "b", while ".." stays and links are not
  // resolved.
  std::vector<fs::path> names;
  for (const fs::path& name : path) {
    if (name.empty() || name == ".") continue;
    names.push_back(name);
  }
  return names;
}

bool same_components(const fs::path& a, const fs::path& b) { return path_components(a) == path_components(b); }

bool is_regular_file_at(const fs::path& path) {
  // The error_code overload turns a failed lookup into false instead of an exception.
  std::error_code error;
  return fs::is_regular_file(path, error);
}

std::string bytes_hash(const StoredFileBytes& bytes) {
  // A read error and a missing file both give the empty text; an existing file of zero bytes still
  // gets a real hash.
  if (!bytes || !*bytes) return {};
  return sha256_hex(**bytes);
}

void insert_servers(McpServerMap& into, McpServerMap&& servers) {
  for (auto& [name, config] : servers) into.insert_or_assign(name, std::move(config));
}

fs::path trusted_mcp_path(const fs::path& data_dir) { return data_dir / kTrustedMcpFile; }

}  // namespace

StoredFileBytes read_mcp_source_file(const fs::path& path) {
  // The project's file is "<folder>/.mcp.json" or "<folder>/.velmo/mcp.json": its links must not
  // leave that folder.
  fs::path folder = path.parent_path();
  // "/p/.velmo/mcp.json" gives "/p", one level above its own directory, so links may lead anywhere
  // within the project. "/p/.mcp.json" gives "/p" directly.
  if (path.filename() == "mcp.json" && folder.filename() == ".velmo") folder = folder.parent_path();
  return read_linked_file(path, folder.empty() ? fs::path(".") : folder, kStateFileMaxBytes).bytes;
}

std::vector<fs::path> project_mcp_files(const fs::path& data_dir, const fs::path& folder) {
  const fs::path user_file = data_dir / kUserMcpFile;
  std::vector<fs::path> files;
  for (fs::path candidate : {folder / ".mcp.json", folder / ".velmo" / "mcp.json"}) {
    // With the data directory "/h/.velmo" and the folder "/h", the second candidate is the user's
    // own file; without the comparison it would count as a project file too.
    if (is_regular_file_at(candidate) && !same_components(candidate, user_file)) files.push_back(std::move(candidate));
  }
  return files;
}

std::vector<ProjectMcpFile> read_project_mcp_files(const std::vector<fs::path>& files, McpFileReader reader) {
  std::vector<ProjectMcpFile> read;
  for (const fs::path& path : files) read.push_back({.path = path, .bytes = reader(path)});
  return read;
}

std::string sha256_file_hex(const fs::path& path) { return bytes_hash(read_mcp_source_file(path)); }

std::string project_mcp_fingerprint(const std::vector<fs::path>& files) {
  return project_mcp_fingerprint(read_project_mcp_files(files));
}

std::string project_mcp_fingerprint(const std::vector<ProjectMcpFile>& files) {
  if (files.empty()) return {};
  // ".mcp.json" does not match this name, so alone it still takes the long form,
  // ".mcp.json={hash}". With both files the text is ".mcp.json={hash};mcp.json={hash}".
  if (files.size() == 1 && files.front().path.filename() == "mcp.json") {
    return bytes_hash(files.front().bytes);
  }
  std::string fingerprint;
  for (const ProjectMcpFile& file : files) {
    if (!fingerprint.empty()) fingerprint += ';';
    fingerprint += fmt::format("{}={}", file.path.filename().native(), bytes_hash(file.bytes));
  }
  return fingerprint;
}

bool project_mcp_trusted(const fs::path& data_dir, const fs::path& folder, const std::vector<fs::path>& files) {
  return project_mcp_trusted(data_dir, folder, read_project_mcp_files(files));
}

bool project_mcp_trusted(const fs::path& data_dir, const fs::path& folder, const std::vector<ProjectMcpFile>& files) {
  if (files.empty()) return false;
  return trust_list_matches(trusted_mcp_path(data_dir), folder, project_mcp_fingerprint(files));
}

Result<McpServerMap> merge_mcp_files(const std::vector<fs::path>& files) {
  McpServerMap servers;
  for (const fs::path& path : files) insert_servers(servers, TRY(read_mcp_config_file(path)));
  return servers;
}

Result<McpServerMap> merge_mcp_files(const std::vector<ProjectMcpFile>& files) {
  McpServerMap servers;
  for (const ProjectMcpFile& file : files) insert_servers(servers, TRY(parse_mcp_config_file(file.path, file.bytes)));
  return servers;
}

Result<McpServerMap> load_mcp_servers(const fs::path& data_dir, const std::optional<fs::path>& folder,
                                      McpFileReader reader) {
  McpServerMap servers;
  for (const EnabledPlugin& plugin : enabled_plugins(data_dir)) {
    auto value = read_plugin_mcp_json(plugin.root);
    if (!value) continue;
    auto parsed = parse_mcp_config(*value);
    if (!parsed) {
      fmt::print(stderr, "MCP плагина {}: {}\n", plugin.name, parsed.error());
      continue;
    }
    insert_servers(servers, std::move(*parsed));
  }
  // Runs after the plugins so that the user's entry wins over a plugin's of the same name.
  insert_servers(servers, TRY(read_mcp_config_file(data_dir / kUserMcpFile)));
  if (!folder) return servers;

  // The trust check and the merge below share this one read, so a file changed on disk in between
  // cannot bring in servers the fingerprint did not cover.
  const auto files = read_project_mcp_files(project_mcp_files(data_dir, *folder), reader);
  if (!project_mcp_trusted(data_dir, *folder, files)) return servers;
  // Merged into a map of its own first: when the second file fails to parse, the first file's
  // servers are left out as well.
  auto project = merge_mcp_files(files);
  if (!project) {
    fmt::print(stderr, "MCP: {}\n", project.error());
    return servers;
  }
  insert_servers(servers, std::move(*project));
  return servers;
}

}  // namespace velmo
