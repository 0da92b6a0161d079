// The MCP client's state.
#include "mcp/mcp_manager.hpp"

namespace velmo {

std::shared_ptr<McpManager> make_mcp_manager(const VelmoHome& home, std::string app_version) {
  return std::make_shared<McpManager>(home.data_dir, std::move(app_version));
}

}  // namespace velmo
