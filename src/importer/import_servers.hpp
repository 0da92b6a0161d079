// The MCP servers of other tools' configuration files as import candidates: each entry converted
// to the form the user's "mcp.json" holds, shown with its credentials hidden.
#pragma once

#include "importer/import_sources.hpp"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// The server names of the user's own "mcp.json" in the data directory; none when it cannot be
// read or is no JSON object.
std::set<std::string> existing_server_names(const std::filesystem::path& data_dir);

// The candidates of one configuration file of `source`, by server name (a Claude user file's
// projects after its user-wide servers). Servers whose url is on the site of `site_host` are left
// out. Never fails: a file that cannot be read or parsed gives none.
std::vector<ImportCandidate> import_server_candidates(const McpConfigFile& file, const ImportSource& source,
                                                      const std::set<std::string>& existing,
                                                      std::string_view site_host);

// Whether a command argument is shown as "•••": the value of an option naming a credential, a
// known token form, a long bare token, or a NAME=VALUE pair naming a credential. `before` is the
// argument before it (the command for the first).
bool is_secret_looking_arg(std::string_view arg, std::string_view before);

}  // namespace velmo
