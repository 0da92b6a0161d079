/*
 * Builds these tool definitions as fixed JSON objects; the combined list is never empty, since web
 * fetch is added whatever the flag and web search goes before it.
 */
#include "llm/server_tools.hpp"

#include <nlohmann/json.hpp>

namespace velmo {

nlohmann::json web_search_tool() { return {{"type", "web_search_20250305"}, {"name", "web_search"}, {"max_uses", 5}}; }

nlohmann::json web_fetch_tool() { return {{"type", "web_fetch_20250910"}, {"name", "web_fetch"}, {"max_uses", 10}}; }

std::vector<nlohmann::json> service_server_tools(bool web_search) {
  std::vector<nlohmann::json> tools;
  if (web_search) tools.push_back(web_search_tool());
  tools.push_back(web_fetch_tool());
  return tools;
}

}  // namespace velmo
