// The MCP server settings: one entry of an MCP settings file checked into a McpServerConfig, the
// expansion of ${VAR} references in it, whole files read into a server map and the map written
// back as the JSON of "mcp.json".
#pragma once

#include "common/function_ref.hpp"
#include "common/json_value.hpp"
#include "common/result.hpp"
#include "site/url.hpp"
#include "storage/stored_file.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmo {

// Orders header names as HTTP compares them: ASCII letters without regard to case.
struct HeaderNameLess {
  bool operator()(std::string_view a, std::string_view b) const;
};

// Valid HTTP header names and values; one entry per name, whatever the case it was written in.
using McpHeaderMap = std::map<std::string, std::string, HeaderNameLess>;

struct McpStdio {
  std::string command;                     // trimmed, then expanded
  std::vector<std::string> args;           // each expanded
  std::map<std::string, std::string> env;  // values expanded, names not
};

struct McpHttp {
  Url url;
  McpHeaderMap headers;
};

// The legacy transport: an event stream with the replies, posts to the address it announces.
struct McpSse {
  Url url;
  McpHeaderMap headers;
};

using McpTransport = std::variant<McpStdio, McpHttp, McpSse>;

// "stdio", "http" or "sse".
std::string_view mcp_transport_kind(const McpTransport& transport);

struct McpServerConfig {
  std::string name;  // the entry's key as written
  McpTransport transport;
  std::chrono::milliseconds timeout{60000};
  bool disabled = false;
  JsonValue raw;  // the entry as read, references unexpanded: what a rewrite writes
};

// Servers by name, in byte order of the names.
using McpServerMap = std::map<std::string, McpServerConfig>;

// Whether two configs are the same in every field, `raw` included (URLs by their serialised text).
bool mcp_server_config_eq(const McpServerConfig& a, const McpServerConfig& b);
McpServerConfig clone_mcp_server_config(const McpServerConfig& config);

// How a ${NAME} reference finds its variable: login_env_var in the program.
using EnvLookup = FunctionRef<std::optional<std::string>(std::string_view)>;

// The process environment first, then the login shell's (login_env_var).
std::optional<std::string> mcp_env_var(std::string_view name);

// Replaces each ${NAME} and ${NAME:-default} whose NAME (ASCII letters, digits, '_') is set to a
// non-empty value, or that has a default; anything else stays as written. Replacements are not
// scanned again.
std::string expand_env_refs(std::string_view text, EnvLookup lookup = &mcp_env_var);

// The NAMEs of the references expand_env_refs looks up in `text`, in order of appearance.
std::vector<std::string> env_ref_names(std::string_view text);

// A value as a confirmation shows it without its secrets: each run of literal text becomes "•••",
// each reference stays named as "${NAME}" (a default is masked too: "${NAME:-•••}").
std::string mask_env_value(std::string_view text);

// The variables of the user's environment an entry reads: the references in its command, args,
// url, env values and header values, sorted and each once. The entry's parse looks up no other
// name, so a confirmation that shows this list has named every variable the server will get.
std::vector<std::string> mcp_entry_env_names(const nlohmann::json& entry);

// The checks of one entry, in their order; the first failure is the refusal text.
[[nodiscard]] Result<McpServerConfig> parse_mcp_server(const std::string& name, const nlohmann::json& entry,
                                                       EnvLookup lookup = &mcp_env_var);
// The refusal text of parse_mcp_server, or none when it accepts the entry.
std::optional<std::string> mcp_server_problem(const std::string& name, const nlohmann::json& entry,
                                              EnvLookup lookup = &mcp_env_var);

// A whole file's value: {"mcpServers": {...}} or the name → entry map itself. One bad entry fails
// the whole.
[[nodiscard]] Result<McpServerMap> parse_mcp_config(const nlohmann::json& value, EnvLookup lookup = &mcp_env_var);

// A missing file, or one of white space only, is an empty map. Fails with "не прочитать {}: {}",
// "ошибка JSON в {}: {}" (never quoting the file's text: it holds secrets) or "{path}: {refusal}".
[[nodiscard]] Result<McpServerMap> read_mcp_config_file(const std::filesystem::path& path,
                                                        EnvLookup lookup = &mcp_env_var);

// The same for the bytes already read from `path` (read_stored_file's outcome): a caller that
// must judge and load the very bytes it read once. A file gone (no bytes) is an empty map.
[[nodiscard]] Result<McpServerMap> parse_mcp_config_file(const std::filesystem::path& path, const StoredFileBytes& bytes,
                                                         EnvLookup lookup = &mcp_env_var);

// {"mcpServers": {name: raw, ...}}: what "mcp.json" holds, to be saved as a private file.
nlohmann::json mcp_config_json(const McpServerMap& servers);

}  // namespace velmo
