// A turn's MCP tools: the cell's fill over the manager, the names the model sees, and the calls.
#include "agent/mod/mcp_tool_cell.hpp"

#include "agent/mod/turn_context.hpp"
#include "agent/tools/picture.hpp"
#include "agent/tools/tool_result.hpp"
#include "common/base64.hpp"
#include "common/text_cut.hpp"
#include "storage/sha256.hpp"
#include "common/unicode.hpp"
#include "localchats/attachments.hpp"
#include "llm/reply_blocks.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_manager.hpp"
#include "mcp/mcp_turn.hpp"
#include "runtime/task.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace velmo {

namespace {

constexpr std::size_t kMaxExposedName = 64;
constexpr std::size_t kMcpResultChars = 60000;

// The turn's project folder, whose trusted servers join the user's and the plugins'.
std::optional<std::filesystem::path> turn_mcp_folder(const TurnContext& context) {
  // An empty path means the turn has no project, which the manager's functions are told by an
  // absent folder, not an empty one.
  if (context.project_folder.empty()) return std::nullopt;
  return context.project_folder;
}

// The server's picture stored with the chat's attachments as "mcp.jpg", fitted as screenshots
// are, so that the reply shows it; none when it is no PNG or JPEG or cannot be stored (the text
// still says "[картинка]").
std::optional<Attachment> stored_mcp_picture(const TurnContext& context, const McpPicture& picture) {
  // Each step that fails gives up the picture alone; the call's text and error flag stand without
  // it.
  if (context.attachments_dir.empty()) return std::nullopt;
  const std::optional<std::string> bytes = base64_decode(picture.data);
  if (!bytes) return std::nullopt;
  Result<RgbImage> decoded = tools::decode_picture(*bytes);
  if (!decoded) return std::nullopt;
  // The picture is encoded anew even if it came as a JPEG, so the stored type is image/jpeg
  // whatever the server sent.
  Result<tools::CompressedPicture> fitted = tools::compress_screenshot(*decoded);
  if (!fitted) return std::nullopt;
  Result<Attachment> stored = store_attachment_checked(context.attachments_dir, "mcp.jpg", "image/jpeg", fitted->jpeg);
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

}  // namespace

std::string mcp_exposed_name(std::string_view server, std::string_view tool) {
  std::string name = fmt::format("mcp__{}__{}", sanitize_tool_name(server), sanitize_tool_name(tool));
  if (name.size() <= kMaxExposedName) return name;
  // 50 + 1 + 12 makes 63 bytes, within the limit; a name of exactly 64 is kept whole. The hash
  // covers the full name, so long names that share their first 50 bytes still differ.
  return fmt::format("{}_{}", name.substr(0, 50), sha256_hex(name).substr(0, 12));
}

// The context must have its mcp cell: it is dereferenced unchecked. The list is made inside
// get_or_init, so later requests of the turn get the same tools and names without asking the
// servers again.
const std::vector<OfferedMcpTool>& fill_mcp_tool_cell(const TurnContext& context, std::stop_token stop) {
  McpToolCell& cell = *context.mcp;
  return cell.tools.get_or_init([&] {
    McpManager& manager = *cell.manager;
    std::vector<OfferedMcpTool> offered;
    for (McpTool& tool : mcp_turn_tools(manager, turn_mcp_folder(context), stop)) {
      // Made before the tool is moved, since it reads the tool's strings.
      std::string name = mcp_exposed_name(tool.server, tool.name);
      offered.push_back({std::move(name), std::move(tool)});
    }
    return offered;
  });
}

const OfferedMcpTool* find_offered_mcp_tool(const McpToolCell& cell, std::string_view name) {
  const auto* offered = cell.tools.get();
  if (!offered) return nullptr;
  // If two tools ended up under one name, the first in the list answers. The pointer given back
  // leads into the cell's list and must not outlive it.
  const auto found = std::ranges::find(*offered, name, &OfferedMcpTool::name);
  return found == offered->end() ? nullptr : &*found;
}

// The model's name serves only for the lookup; the server is called with the tool's own name, kept
// beside it. The two early errors carry no meta, as no server is known yet.
tools::ToolOutput mcp_tool_call(const TurnContext& context, std::string_view name, const nlohmann::json& input,
                                std::stop_token stop) {
  if (!context.mcp) return tools::tool_error_result("внешние инструменты недоступны");
  const OfferedMcpTool* offered = find_offered_mcp_tool(*context.mcp, name);
  if (!offered) return tools::tool_error_result(fmt::format("Нет инструмента «{}»", name));
  const std::string& server = offered->tool.server;
  McpManager& manager = *context.mcp->manager;

  auto called = mcp_call_tool(manager, turn_mcp_folder(context), server, offered->tool.name, input, stop);
  tools::ToolOutput output;
  // Tested before the plain failure, so that a call broken off by a stop reads as cancelled and
  // not as the server's error. A call that succeeded keeps its result even if a stop was requested
  // meanwhile.
  if (!called && stop.stop_requested()) {
    output = tools::tool_error_result(rt::Cancelled().what());
  } else if (!called) {
    output = tools::tool_error_result(fmt::format("MCP-сервер «{}»: {}", server, called.error()));
  } else {
    output.text = cut_middle(called->text, kMcpResultChars);
    // Tells the model that the call ran but gave no text, in place of a blank result.
    if (is_blank_text(output.text)) output.text = "(инструмент ничего не вернул)";
    output.is_error = called->is_error;
    if (called->picture) output.image = stored_mcp_picture(context, *called->picture);
  }
  // Set after all three outcomes, so failed and cancelled calls name their server and tool too.
  output.meta = nlohmann::ordered_json::object();
  output.meta["server"] = server;
  output.meta["tool"] = offered->tool.name;
  return output;
}

}  // namespace velmo
