// Changes of the user's "mcp.json" under its lock.
#include "mcp/mcp_user_file.hpp"

#include "extensions/file_locks.hpp"
#include "mcp/mcp_sources.hpp"
#include "storage/storage.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

namespace velmo {

namespace {

Status write_user_file(const std::filesystem::path& file, const McpServerMap& servers) {
  return save_json_value(JsonFile{file, true}, mcp_config_json(servers));
}

}  // namespace

std::filesystem::path user_mcp_file(const std::filesystem::path& data_dir) { return data_dir / kUserMcpFile; }

// Replaces the whole file without reading it, so servers absent from the given map are gone from
// it afterwards.
Status save_user_mcp_file(const std::filesystem::path& data_dir, const McpServerMap& servers) {
  const auto file = user_mcp_file(data_dir);
  std::lock_guard lock(shared_file_lock(file));
  return write_user_file(file, servers);
}

// The lock is held from the read to the write, so no other change made through these functions can
// fall between them and be lost.
Status update_user_mcp_file(const std::filesystem::path& data_dir,
                            FunctionRef<Result<McpFileChange>(McpServerMap&)> change) {
  const auto file = user_mcp_file(data_dir);
  std::lock_guard lock(shared_file_lock(file));
  // A failed read returns before the change runs, so a file that could not be read is not
  // overwritten.
  McpServerMap servers = TRY(read_mcp_config_file(file));
  if (TRY(change(servers)) == McpFileChange::keep) return {};
  return write_user_file(file, servers);
}

}  // namespace velmo
