// mcp_list, mcp_project, mcp_trust, mcp_save, mcp_toggle, mcp_remove and mcp_restart. Each runs
// as a task; they meet each other and the agent's turns only in the manager's locks and in the
// lock of the user's file.
#include "mcp/mcp_commands.hpp"

#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "extensions/trust_list.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_manager.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/mcp_sources.hpp"
#include "mcp/mcp_user_file.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace velmo {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct McpListArgs {
  std::optional<std::string> cwd;
};
VELMO_ARGS(McpListArgs, cwd)

struct McpFolderArgs {
  std::string cwd;
};
VELMO_ARGS(McpFolderArgs, cwd)

struct McpTrustArgs {
  std::string cwd;
  bool trust = false;
  std::optional<std::string> fingerprint;  // mcp_project's, of the files the page showed
};
VELMO_ARGS(McpTrustArgs, cwd, trust, fingerprint)

struct McpSaveArgs {
  json config;
};
VELMO_ARGS(McpSaveArgs, config)

struct McpToggleArgs {
  std::string name;
  bool enabled = false;
};
VELMO_ARGS(McpToggleArgs, name, enabled)

struct McpNameArgs {
  std::string name;
};
VELMO_ARGS(McpNameArgs, name)

fs::path trusted_mcp_list(const McpManager& manager) { return manager.home / kTrustedMcpFile; }

std::string display_path(const fs::path& path) { return utf8_lossy(path.native()); }

// A row of the list: name, kind, enabled, state, error, toolCount, tools, source, trusted,
// changed, config.
json server_row(const McpServerConfig& config, bool enabled, std::string_view state,
                std::optional<std::string> error, std::vector<std::string> tools, std::string_view source,
                bool trusted, bool changed) {
  const std::size_t count = tools.size();
  return {{"name", config.name},
          {"kind", mcp_transport_kind(config.transport)},
          {"enabled", enabled},
          {"state", state},
          {"error", error ? json(*error) : json(nullptr)},
          {"toolCount", count},
          {"tools", std::move(tools)},
          {"source", source},
          {"trusted", trusted},
          {"changed", changed},
          {"config", *config.raw}};
}

// The row of an enabled live server as it is this moment; a server whose `live` is busy (a
// connect or a close under way) is "connecting" and gets no second connect.
json live_server_row(McpManager& manager, const McpServerConfig& config, std::string_view source) {
  auto server = mcp_ensure_server(manager, config);
  auto live = server->try_lock_live();
  if (!live) return server_row(config, true, mcp_state::connecting, std::nullopt, {}, source, true, false);
  std::vector<std::string> tools;
  if ((*live)->tools)
    for (const McpTool& tool : *(*live)->tools) tools.push_back(tool.name);
  const std::optional<std::string> error = (*live)->error;
  const std::string state = mcp_server_state(*server);
  live.reset();
  // Whatever its state: a connected server with its tools returns at once.
  mcp_list_connect_task(manager, server);
  return server_row(config, true, state, error, std::move(tools), source, true, false);
}

std::optional<fs::path> list_folder(const std::optional<std::string>& cwd) {
  if (!cwd || is_blank_text(*cwd)) return std::nullopt;
  return fs::path(*cwd);
}

Result<json> mcp_list(McpManager& manager, const std::optional<std::string>& cwd) {
  const std::optional<fs::path> folder = list_folder(cwd);
  std::vector<ProjectMcpFile> files;
  McpServerMap project;
  bool trusted = false;
  if (folder) {
    files = read_project_mcp_files(project_mcp_files(manager.home, *folder));
    project = TRY(merge_mcp_files(files));
    trusted = project_mcp_trusted(manager.home, *folder, files);
  }
  // The load judges the same bytes as above.
  auto same_bytes = [&](const fs::path& path) -> StoredFileBytes {
    for (const ProjectMcpFile& file : files)
      if (file.path == path) return file.bytes;
    return read_mcp_source_file(path);
  };
  const McpServerMap loaded = TRY(load_mcp_servers(manager.home, folder, same_bytes));
  mcp_sync_servers(manager, loaded);
  const McpServerMap user = TRY(read_mcp_config_file(user_mcp_file(manager.home)));

  json rows = json::array();
  if (folder && !trusted) {
    const bool changed = trust_list_contains(trusted_mcp_list(manager), *folder);
    for (const auto& [name, config] : project)
      rows.push_back(server_row(config, false, "untrusted", std::nullopt, {}, "project", false, changed));
  }
  for (const auto& [name, config] : loaded) {
    const std::string_view source =
        trusted && project.contains(name) ? "project" : user.contains(name) ? "user" : "project";
    if (config.disabled) {
      mcp_drop_server(manager, name);
      rows.push_back(server_row(config, false, mcp_state::disabled, std::nullopt, {}, source, true, false));
      continue;
    }
    rows.push_back(live_server_row(manager, config, source));
  }
  return rows;
}

// What a project server runs: the command and its arguments, or the address.
std::string server_what(const McpServerConfig& config) {
  if (const auto* stdio = std::get_if<McpStdio>(&config.transport)) {
    std::string what = stdio->command;
    for (const std::string& arg : stdio->args) what += " " + arg;
    return what;
  }
  if (const auto* http = std::get_if<McpHttp>(&config.transport)) return http->url.text;
  return std::get<McpSse>(config.transport).url.text;
}

// An entry's "env" or "headers" as the confirmation shows them: [{"name", "value"}] in name
// order, each value masked with its ${VAR} references named.
json masked_pairs(const JsonValue& raw, const char* key) {
  json pairs = json::array();
  auto found = raw->find(key);
  if (found == raw->end() || !found->is_object()) return pairs;
  for (const auto& [name, value] : found->items()) {
    if (!value.is_string()) continue;
    pairs.push_back({{"name", name}, {"value", mask_env_value(value.get_ref<const std::string&>())}});
  }
  return pairs;
}

// What trusting starts for one server: what it runs, the environment and headers it gets, and
// every variable of the user's environment that goes into them.
json confirmation_row(const std::string& name, const McpServerConfig& config) {
  return {{"name", name},
          {"kind", mcp_transport_kind(config.transport)},
          {"what", server_what(config)},
          {"env", masked_pairs(config.raw, "env")},
          {"headers", masked_pairs(config.raw, "headers")},
          {"vars", mcp_entry_env_names(*config.raw)}};
}

json mcp_project(McpManager& manager, const fs::path& folder) {
  const std::vector<fs::path> paths = project_mcp_files(manager.home, folder);
  json status = {{"servers", json::array()}, {"trusted", false}, {"changed", false},
                 {"error", nullptr},          {"file", ""},    {"fingerprint", ""}};
  if (paths.empty()) return status;
  const std::vector<ProjectMcpFile> files = read_project_mcp_files(paths);
  std::string shown;
  for (const fs::path& path : paths) shown += (shown.empty() ? "" : ", ") + display_path(path);
  const bool trusted = project_mcp_trusted(manager.home, folder, files);
  status["file"] = shown;
  status["trusted"] = trusted;
  status["changed"] = !trusted && trust_list_contains(trusted_mcp_list(manager), folder);
  // The same bytes as the servers below: trusting with it trusts what the page shows.
  status["fingerprint"] = project_mcp_fingerprint(files);
  auto servers = merge_mcp_files(files);
  if (!servers) {
    status["error"] = servers.error();
    return status;
  }
  for (const auto& [name, config] : *servers) status["servers"].push_back(confirmation_row(name, config));
  return status;
}

// Trust covers the files the user was shown: `shown` is mcp_project's fingerprint of them, and
// files changed since fail the trust.
Status mcp_trust(McpManager& manager, const fs::path& folder, bool trust, const std::optional<std::string>& shown) {
  if (trust) {
    const std::vector<fs::path> paths = project_mcp_files(manager.home, folder);
    if (paths.empty()) return fail("в папке нет .velmo/mcp.json и .mcp.json");
    const std::vector<ProjectMcpFile> files = read_project_mcp_files(paths);
    TRY(merge_mcp_files(files));
    const std::string fingerprint = project_mcp_fingerprint(files);
    if (!shown || *shown != fingerprint)
      return fail("файлы MCP-серверов проекта изменились после показа — проверьте их снова и тогда одобрите");
    // Nothing connects here: the next list or turn loads the project's servers.
    return trust_list_set(trusted_mcp_list(manager), folder, fingerprint);
  }
  TRY(trust_list_set(trusted_mcp_list(manager), folder, std::nullopt));
  mcp_sync_servers(manager, TRY(load_mcp_servers(manager.home, folder)));
  return {};
}

// Every live server reconnects on next use, the project's and plugins' too.
void drop_every_server(McpManager& manager) {
  for (const std::string& name : mcp_live_names(manager)) mcp_drop_server(manager, name);
}

Status mcp_save(McpManager& manager, const json& config) {
  const McpServerMap servers = TRY(parse_mcp_config(config));
  TRY(save_user_mcp_file(manager.home, servers));
  drop_every_server(manager);
  return {};
}

std::unexpected<std::string> user_server_missing(const std::string& name) {
  return fail(fmt::format("сервер «{}» не найден в пользовательском конфиге", name));
}

Status mcp_toggle(McpManager& manager, const std::string& name, bool enabled) {
  TRY(update_user_mcp_file(manager.home, [&](McpServerMap& servers) -> Result<McpFileChange> {
    auto found = servers.find(name);
    if (found == servers.end()) return user_server_missing(name);
    found->second.disabled = !enabled;
    (*found->second.raw)["disabled"] = !enabled;
    return McpFileChange::write;
  }));
  mcp_drop_server(manager, name);
  return {};
}

Status mcp_remove(McpManager& manager, const std::string& name) {
  TRY(update_user_mcp_file(manager.home, [&](McpServerMap& servers) -> Result<McpFileChange> {
    if (servers.erase(name) == 0) return user_server_missing(name);
    return McpFileChange::write;
  }));
  mcp_drop_server(manager, name);
  return {};
}

McpManager& manager_of(const CommandCall& call) { return call.state<McpManager>(); }

}  // namespace

// Every MCP command may wait for a server's connect or close: none of them holds a pool thread.
CommandList mcp_commands() {
  return {
      long_async_command<McpListArgs>("mcp_list",
                                 [](const CommandCall& call, McpListArgs args) { return mcp_list(manager_of(call), args.cwd); }),
      long_async_command<McpFolderArgs>("mcp_project",
                                   [](const CommandCall& call, McpFolderArgs args) {
                                     return mcp_project(manager_of(call), args.cwd);
                                   }),
      long_async_command<McpTrustArgs>("mcp_trust",
                                  [](const CommandCall& call, McpTrustArgs args) {
                                    return mcp_trust(manager_of(call), args.cwd, args.trust, args.fingerprint);
                                  }),
      long_async_command<McpSaveArgs>("mcp_save",
                                 [](const CommandCall& call, McpSaveArgs args) { return mcp_save(manager_of(call), args.config); }),
      long_async_command<McpToggleArgs>("mcp_toggle",
                                   [](const CommandCall& call, McpToggleArgs args) {
                                     return mcp_toggle(manager_of(call), args.name, args.enabled);
                                   }),
      long_async_command<McpNameArgs>("mcp_remove",
                                 [](const CommandCall& call, McpNameArgs args) { return mcp_remove(manager_of(call), args.name); }),
      long_async_command<McpNameArgs>("mcp_restart",
                                 [](const CommandCall& call, McpNameArgs args) -> Status {
                                   mcp_drop_server(manager_of(call), args.name);
                                   return {};
                                 }),
  };
}

}  // namespace velmo
