// The tools that the service's own models run on the service's side: the body lists them beside
// the program's tools, in the Anthropic format, and their results come back as server blocks.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <vector>

namespace velmo {

// Web search, at most 5 searches per request.
nlohmann::json web_search_tool();

// Web fetch, at most 10 pages per request; the agent offers it in place of its own WebFetch.
nlohmann::json web_fetch_tool();

// What an agent's request to the service carries: the web search when the user turned it on,
// then the web fetch.
std::vector<nlohmann::json> service_server_tools(bool web_search);

}  // namespace velmo
