// The user's own "mcp.json": every change of it (a save of the whole, a switch, a removal, an
// import) runs from its read to its write under one lock of the file, shared by the threads of
// this process and, through its lock file, by other processes, so that no change undoes another.
#pragma once

#include "common/function_ref.hpp"
#include "common/result.hpp"
#include "mcp/mcp_config.hpp"

#include <filesystem>

namespace velmo {

std::filesystem::path user_mcp_file(const std::filesystem::path& data_dir);

// Writes the map as the user's file (private, mode 0600) under the file's lock. Fails with
// "не удалось сохранить mcp.json: {}".
[[nodiscard]] Status save_user_mcp_file(const std::filesystem::path& data_dir, const McpServerMap& servers);

// What a change of the map asks for: the map written back, or the file left as it was.
enum class McpFileChange { write, keep };

// Reads the user's file, lets `change` edit its map, and writes it back when the change asks for
// it, all under the file's lock. The file's own error, or the change's, leaves the file as it was.
[[nodiscard]] Status update_user_mcp_file(const std::filesystem::path& data_dir,
                                          FunctionRef<Result<McpFileChange>(McpServerMap&)> change);

}  // namespace velmo
