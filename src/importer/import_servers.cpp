/*
 * Reads another tool's configuration file, JSON or TOML, into named entries, then turns each into
 * the shape of the user's own "mcp.json" along with the text shown for it. TOML entries are built
 * in that shape while they are read; JSON entries keep their own until normalised_entry trims
 * them. The entry travels whole in the payload, credentials included, while the displayed text is
 * built beside it with masking, so masking never changes what is carried over. A file that fails
 * to read or parse ends as an empty list, and the functions share no state beyond constants.
 */
#include "importer/import_servers.hpp"

#include "common/ascii.hpp"
#include "common/read_json.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_user_file.hpp"
#include "storage/stored_file.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>

namespace velmo {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::string_view_literals;

namespace {

// Words that name a kind of credential; the NAME=VALUE test uses the first four.
constexpr std::array kCredentialWords = {"token"sv, "secret"sv, "key"sv, "pass"sv, "auth"sv, "credential"sv};
// Counts from the front of kCredentialWords, so the order there matters. "auth" and "credential"
// count in option names but not in pairs: AUTHOR=ann stays readable, while the value after
// "--auth" is hidden.
constexpr std::size_t kPairCredentialWords = 4;
// How the API keys and access tokens of widely used AI, source-hosting, chat and cloud services
// begin, and the bearer scheme's word.
constexpr std::array kTokenPrefixes = {"sk-"sv,   "ghp_"sv,  "github_pat_"sv, "glpat-"sv, "xoxb-"sv,
                                       "xoxp-"sv, "AKIA"sv, "AIza"sv,        "Bearer "sv};
constexpr std::size_t kBareTokenMinBytes = 32;
constexpr std::string_view kMasked = "•••";
// Applied before the conversion to thousandths, so even a saturated 64-bit number of seconds
// cannot overflow the multiplication.
constexpr std::int64_t kMaxTimeoutSeconds = 3600;

// One server as read, before masking. `project` is set only for entries under a folder of the
// "projects" map, and later becomes part of the id and the note.
struct FoundServer {
  std::string name;
  json entry;
  std::optional<std::string> project;
};

// A configuration file of another tool: it may hold that tool's tokens, which is why it is read
// at all, so unlike a definition file its name alone does not keep it unread. Links are followed.
std::optional<std::string> read_config_text(const fs::path& path) {
  StoredFileBytes bytes = read_stored_file(path, kImportTextFileMaxBytes, FinalLink::follow);
  // The read can fail or give no content, and both levels are tested before the text is touched.
  // Text that is not UTF-8 counts as unreadable too.
  if (!bytes || !*bytes || !is_valid_utf8(**bytes)) return std::nullopt;
  return std::move(**bytes);
}

// Uses the same size limit as the file read. A parse failure becomes an empty result, so callers
// treat a broken file like an absent one.
std::optional<json> parse_config_json(std::string_view text) {
  auto read = read_json_unquoted(text, JsonLimits{kImportTextFileMaxBytes, kJsonMaxDepth, DeepMember::drop});
  if (!read) return std::nullopt;
  return std::move(read->value);
}

// Plain substring search that respects case, so callers lower the text first; the words are all
// lower case.
bool contains_any(std::string_view text, std::span<const std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

// A long run of letters, digits and "-_=+" holding at least one letter and one digit. A path or
// url fails at its first "/", "." or ":", and a long word without digits fails the last test.
bool is_bare_token(std::string_view arg) {
  if (arg.size() < kBareTokenMinBytes) return false;
  bool digit = false;
  bool letter = false;
  for (char c : arg) {
    const bool is_digit = c >= '0' && c <= '9';
    const bool is_letter = is_ascii_alnum(c) && !is_digit;
    if (!is_digit && !is_letter && c != '-' && c != '_' && c != '=' && c != '+') return false;
    digit = digit || is_digit;
    letter = letter || is_letter;
  }
  return digit && letter;
}

// Entries are copied as they are, even those that are not objects; later steps have to cope with
// any JSON value.
void collect_json_entries(const json& value, const std::optional<std::string>& project, std::vector<FoundServer>& out) {
  if (!value.is_object()) return;
  for (const auto& [name, entry] : value.items()) out.push_back({name, entry, project});
}

std::vector<FoundServer> json_file_servers(const json& value, const fs::path& path, McpFileFormat format) {
  std::vector<FoundServer> found;
  if (!value.is_object()) return found;
  if (auto servers = value.find("mcpServers"); servers != value.end()) {
    // A "mcpServers" member decides the matter even when it is not an object: the file then gives
    // no user-wide servers and is not read as a bare map.
    collect_json_entries(*servers, std::nullopt, found);
  } else if (format == McpFileFormat::json && path.filename() == "mcp.json") {
    collect_json_entries(value, std::nullopt, found);
  }
  if (format != McpFileFormat::claude_user) return found;
  const auto projects = value.find("projects");
  if (projects == value.end() || !projects->is_object()) return found;
  for (const auto& [folder, project] : projects->items()) {
    if (!project.is_object()) continue;
    // The folder is the key in "projects", so the same server name in two folders gives two
    // separate entries.
    if (auto servers = project.find("mcpServers"); servers != project.end())
      collect_json_entries(*servers, folder, found);
  }
  return found;
}

// Values that are not strings are skipped. A null node or one that is no table gives an empty
// object, which callers test with empty() so as not to write an empty member.
json toml_string_table_to_json(const toml::node* node) {
  json out = json::object();
  const toml::table* table = node ? node->as_table() : nullptr;
  if (!table) return out;
  for (const auto& [key, value] : *table) {
    if (const auto* text = value.as_string()) out[std::string(key.str())] = text->get();
  }
  return out;
}

// Seconds as a positive whole number, saturated at the 64-bit range; none for zero or less.
std::optional<std::int64_t> positive_seconds(const toml::node* node) {
  if (!node) return std::nullopt;
  std::int64_t seconds = 0;
  if (const auto* whole = node->as_integer()) {
    seconds = whole->get();
  } else if (const auto* real = node->as_floating_point()) {
    const double value = std::trunc(real->get());
    // Casting a double that is NaN or outside the 64-bit range is undefined, so those cases are
    // settled before the cast. The fraction is already cut: 0.9 becomes 0 and ends as no timeout,
    // 2.7 becomes 2.
    if (std::isnan(value)) seconds = 0;
    else if (value >= 9223372036854775807.0) seconds = std::numeric_limits<std::int64_t>::max();
    else if (value <= -9223372036854775808.0) seconds = std::numeric_limits<std::int64_t>::min();
    else seconds = static_cast<std::int64_t>(value);
  } else {
    return std::nullopt;
  }
  if (seconds <= 0) return std::nullopt;
  return seconds;
}

// A "url" string makes it an http entry and "command" is then ignored. A value that is no table
// still gives an empty object, so the server keeps its name in the list.
json codex_entry(const toml::node& value) {
  json entry = json::object();
  const toml::table* table = value.as_table();
  if (!table) return entry;
  if (const auto* url = table->get_as<std::string>("url")) {
    entry["type"] = "http";
    entry["url"] = url->get();
    // Later sources overwrite earlier ones of the same name: fixed headers, then the bearer
    // variable, then headers taken from variables. Variables are written as references, not
    // values: bearer_token_env_var = "ABC" gives "Bearer ${ABC}".
    json headers = toml_string_table_to_json(table->get("http_headers"));
    if (const auto* variable = table->get_as<std::string>("bearer_token_env_var"))
      headers["Authorization"] = fmt::format("Bearer ${{{}}}", variable->get());
    const json variables = toml_string_table_to_json(table->get("env_http_headers"));
    for (const auto& [name, variable] : variables.items())
      headers[name] = fmt::format("${{{}}}", variable.get<std::string>());
    if (!headers.empty()) entry["headers"] = std::move(headers);
  } else {
    if (const auto* command = table->get_as<std::string>("command")) entry["command"] = command->get();
    json args = json::array();
    if (const auto* list = table->get_as<toml::array>("args")) {
      for (const toml::node& arg : *list) {
        if (const auto* text = arg.as_string()) args.push_back(text->get());
      }
    }
    if (!args.empty()) entry["args"] = std::move(args);
    json env = toml_string_table_to_json(table->get("env"));
    if (!env.empty()) entry["env"] = std::move(env);
  }
  if (const auto* enabled = table->get_as<bool>("enabled"); enabled && !enabled->get()) entry["disabled"] = true;
  // 7200 seconds are cut to 3600 and stored as 3600000.
  if (std::optional<std::int64_t> seconds = positive_seconds(table->get("tool_timeout_sec")))
    entry["timeout"] = std::min(*seconds, kMaxTimeoutSeconds) * 1000;
  return entry;
}

std::vector<FoundServer> codex_servers(std::string_view text) {
  std::vector<FoundServer> found;
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error&) {
    // One syntax error gives up the whole file; no servers are taken from the part before it.
    return found;
  }
  const toml::table* servers = document.get_as<toml::table>("mcp_servers");
  if (!servers) return found;
  std::map<std::string, json> by_name;
  for (const auto& [name, value] : *servers) by_name.emplace(std::string(name.str()), codex_entry(value));
  for (auto& [name, entry] : by_name) found.push_back({name, std::move(entry), std::nullopt});
  return found;
}

// The format chooses the parser. Both branches end in the same FoundServer list, so the later
// steps are shared.
std::vector<FoundServer> read_found_servers(const McpConfigFile& file) {
  const std::optional<std::string> text = read_config_text(file.path);
  if (!text) return {};
  if (file.format == McpFileFormat::codex_toml) return codex_servers(*text);
  const std::optional<json> value = parse_config_json(*text);
  if (!value) return {};
  return json_file_servers(*value, file.path, file.format);
}

bool is_on_site(const json& entry, std::string_view site_host) {
  if (site_host.empty() || !entry.is_object()) return false;
  const auto url = entry.find("url");
  if (url == entry.end() || !url->is_string()) return false;
  return url->get_ref<const std::string&>().find(fmt::format("://{}/", site_host)) != std::string::npos;
}

// Members outside this list are dropped, a "timeout" among them. `entry` must be an object;
// normalised_entry checks that first.
json keep_server_keys(const json& entry) {
  json kept = json::object();
  for (std::string_view key : {"command"sv, "args"sv, "env"sv, "url"sv, "headers"sv, "type"sv, "disabled"sv}) {
    if (auto found = entry.find(key); found != entry.end()) kept[std::string(key)] = *found;
  }
  return kept;
}

json normalised_entry(const json& entry) {
  // A value that is no object passes through unchanged, so the problem check still sees what the
  // file held.
  if (!entry.is_object()) return entry;
  json kept = keep_server_keys(entry);
  const auto type = kept.find("type");
  // Known spellings are mapped to "http" or "stdio" and any other string is kept. Without a string
  // type, a url with no command makes the entry "http"; an entry with both is left as it is.
  if (type != kept.end() && type->is_string()) {
    const std::string& text = type->get_ref<const std::string&>();
    if (text == "streamableHttp" || text == "streamable-http" || text == "streamable_http" || text == "remote")
      *type = "http";
    else if (text == "local")
      *type = "stdio";
  } else if (!kept.contains("command") && kept.contains("url")) {
    kept["type"] = "http";
  }
  return kept;
}

// The url without its query and fragment, and with a user name and password shown as "•••".
std::string masked_url(std::string_view url) {
  // Cut first, since a query can carry keys and an "@" in it must not be taken for the end of a
  // password.
  url = url.substr(0, std::min(url.find_first_of("?#"), url.size()));
  std::string shown(url);
  const std::size_t scheme_end = shown.find("://");
  if (scheme_end == std::string::npos) return shown;
  const std::size_t start = scheme_end + 3;
  const std::size_t authority_end = std::min(shown.find('/', start), shown.size());
  const std::size_t at = shown.rfind('@', authority_end - 1);
  if (at == std::string::npos || at < start || at >= authority_end) return shown;
  shown.replace(start, at - start, kMasked);
  return shown;
}

// Gives the names alone, since header and variable values may be credentials. A missing or empty
// object gives no note.
std::optional<std::string> member_names_note(const json& entry, std::string_view key, std::string_view label) {
  const auto found = entry.find(key);
  if (found == entry.end() || !found->is_object() || found->empty()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& [name, value] : found->items()) names.push_back(name);
  return fmt::format("{}: {}", label, fmt::join(names, ", "));
}

struct Shown {
  std::string detail;
  std::optional<std::string> note;
};

// Must run on the converted entry, as it looks for "url", "headers", "command", "args" and "env".
// A url takes precedence over a command, as in codex_entry.
Shown shown_entry(const json& entry) {
  if (!entry.is_object()) return {};
  if (auto url = entry.find("url"); url != entry.end() && url->is_string())
    return {masked_url(url->get_ref<const std::string&>()), member_names_note(entry, "headers", "заголовки")};
  std::vector<std::string> parts;
  if (auto command = entry.find("command"); command != entry.end() && command->is_string())
    parts.push_back(command->get<std::string>());
  else
    parts.emplace_back();
  if (auto args = entry.find("args"); args != entry.end() && args->is_array()) {
    std::string before = parts.front();
    for (const json& arg : *args) {
      if (!arg.is_string()) continue;
      const std::string& text = arg.get_ref<const std::string&>();
      parts.push_back(is_secret_looking_arg(text, before) ? std::string(kMasked) : text);
      // Keeps the original text, not the mask, because the next argument is judged by the real
      // option name. In "--api-key abc" the option stays visible and "abc" is hidden.
      before = text;
    }
  }
  return {one_line_excerpt(fmt::format("{}", fmt::join(parts, " "))), member_names_note(entry, "env", "переменные")};
}

}  // namespace

bool is_secret_looking_arg(std::string_view arg, std::string_view before) {
  // Only an argument starting with "-" announces a value, so what follows a plain word such as
  // "keyboard" is judged on its own form.
  if (!before.empty() && before.starts_with('-') && contains_any(unicode_lower(before), kCredentialWords)) return true;
  const auto starts_arg = [&](std::string_view prefix) { return arg.starts_with(prefix); };
  if (std::ranges::any_of(kTokenPrefixes, starts_arg)) return true;
  if (is_bare_token(arg)) return true;
  const std::size_t equals = arg.find('=');
  if (equals == std::string_view::npos) return false;
  // Looks at the name before the first "=", so both "API_KEY=x" and "--token=x" are hidden whole,
  // name included.
  return contains_any(unicode_lower(arg.substr(0, equals)),
                      std::span(kCredentialWords).first(kPairCredentialWords));
}

std::set<std::string> existing_server_names(const fs::path& data_dir) {
  std::set<std::string> names;
  const std::optional<std::string> text = read_import_text_file(user_mcp_file(data_dir));
  if (!text) return names;
  const std::optional<json> value = parse_config_json(*text);
  if (!value || !value->is_object()) return names;
  const json* servers = &*value;
  // Takes the names from "mcpServers", or from the whole object when that member is missing. If
  // the member is there but is no object, no names are given.
  if (auto found = value->find("mcpServers"); found != value->end()) {
    if (!found->is_object()) return names;
    servers = &*found;
  }
  for (const auto& [name, entry] : servers->items()) names.insert(name);
  return names;
}

std::vector<ImportCandidate> import_server_candidates(const McpConfigFile& file, const ImportSource& source,
                                                      const std::set<std::string>& existing,
                                                      std::string_view site_host) {
  // codex_entry has already built the final form. Passing it through normalised_entry would lose
  // its "timeout".
  const bool converted = file.path.extension() == ".toml";
  std::vector<ImportCandidate> candidates;
  for (FoundServer& server : read_found_servers(file)) {
    // Tests the entry as read, so it has to come before the entry is moved from below.
    if (is_on_site(server.entry, site_host)) continue;
    json entry = converted ? std::move(server.entry) : normalised_entry(server.entry);
    Shown shown = shown_entry(entry);
    std::optional<std::string> note = std::move(shown.note);
    // The folder is appended for project servers, keeping a name used both user-wide and in a
    // project apart: "mcp:a:b" and "mcp:a:b:/work".
    std::string id = fmt::format("mcp:{}:{}", source.id, server.name);
    if (server.project) {
      std::string project_note = fmt::format("у {} — только в проекте {}", source.label, *server.project);
      note = note ? fmt::format("{}; {}", project_note, *note) : project_note;
      id = fmt::format("{}:{}", id, *server.project);
    }
    // A name the user already has is flagged, not left out. The problem check reads `entry` here,
    // so the item must be complete before the payload takes the entry over.
    ImportItem item{std::move(id),
                    source.label,
                    "mcp",
                    server.name,
                    std::move(shown.detail),
                    utf8_lossy(file.path.native()),
                    existing.contains(server.name),
                    std::move(note),
                    mcp_server_problem(server.name, entry)};
    candidates.push_back({std::move(item), ImportServerPayload{std::move(entry)}});
  }
  return candidates;
}

}  // namespace velmo
