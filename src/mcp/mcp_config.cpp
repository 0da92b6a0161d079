// The MCP settings format: checks of an entry in their fixed order, each with its own text.
#include "mcp/mcp_config.hpp"

#include "common/ascii.hpp"
#include "common/read_json.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "http/request.hpp"
#include "login_shell/login_shell.hpp"
#include "storage/storage.hpp"
#include "storage/stored_file.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

namespace velmo {

using nlohmann::json;

namespace {

// Turns untrusted JSON settings into checked server records, and back. A file's bytes pass from
// parse_mcp_config_file to parse_mcp_config and then to parse_mcp_server for each entry, and the
// first refusal travels back up as the error text. Within an entry, strings go through
// expand_env_refs before they are checked, with lookups limited to the names collected from that
// same entry beforehand. One scanner, scan_env_refs, serves expansion, name collection and
// masking, so the three agree on what counts as a reference. Writing back uses the stored raw
// entry, not the expanded fields.
constexpr std::int64_t kMaxTimeoutMs = 3600000;

// A leading digit is accepted, so "1A" is a name; an empty string, a dash or a dot is not.
bool is_env_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Not blank after trimming, and no control character anywhere (the blanks kept).
bool is_valid_server_name(std::string_view name) {
  if (is_blank_text(name)) return false;
  for (std::size_t at = 0; at < name.size();) {
    // Decoding by code point catches control characters that take more than one byte; malformed
    // UTF-8 is refused as well.
    auto c = utf8_decode(name, at);
    if (!c) return false;
    if (is_unicode_control(c->code_point)) return false;
    at += c->length;
  }
  return true;
}

// The pointer leads into `object`, so it holds only while that value lives unchanged. A key
// present with a JSON null gives a non-null pointer, so callers that accept null test for it
// themselves.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string object_text(std::string_view what) { return fmt::format("{} должен быть JSON-объектом", what); }

}  // namespace

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // Compared as unsigned so that bytes above 127 sort after ASCII whether or not plain char is
    // signed.
    return static_cast<unsigned char>(ascii_lower(x)) < static_cast<unsigned char>(ascii_lower(y));
  });
}

std::string_view mcp_transport_kind(const McpTransport& transport) {
  // The numbers are positions in the McpTransport variant: reordering its alternatives changes
  // these answers without a compile error.
  switch (transport.index()) {
    case 0: return "stdio";
    case 1: return "http";
    default: return "sse";
  }
}

bool mcp_server_config_eq(const McpServerConfig& a, const McpServerConfig& b) {
  // Comparing `raw` alone would not do: the same raw entry can expand to different values once the
  // environment changes, and the transport comparison below catches that.
  if (a.name != b.name || a.timeout != b.timeout || a.disabled != b.disabled || !(a.raw == b.raw)) return false;
  // The unchecked-looking std::get calls below rely on this: once the indexes match, they cannot
  // throw for the alternative found in `a`.
  if (a.transport.index() != b.transport.index()) return false;
  if (auto* x = std::get_if<McpStdio>(&a.transport)) {
    auto& y = std::get<McpStdio>(b.transport);
    return x->command == y.command && x->args == y.args && x->env == y.env;
  }
  // Map equality compares the stored strings exactly, so "Accept" and "accept" make two configs
  // differ here although they are one key for lookup.
  auto same_remote = [](const auto& x, const auto& y) { return x.url.text == y.url.text && x.headers == y.headers; };
  if (auto* x = std::get_if<McpHttp>(&a.transport)) return same_remote(*x, std::get<McpHttp>(b.transport));
  return same_remote(std::get<McpSse>(a.transport), std::get<McpSse>(b.transport));
}

McpServerConfig clone_mcp_server_config(const McpServerConfig& config) { return config; }

std::optional<std::string> mcp_env_var(std::string_view name) { return login_env_var(name); }

namespace {

// One reference of a text: ${NAME} or ${NAME:-fallback}.
struct EnvRef {
  // The views point into the scanned text and must not outlive it.
  std::string_view whole;
  std::string_view name;
  // Absent for ${A}, present but empty for ${A:-}; expansion treats the two differently.
  std::optional<std::string_view> fallback;
};

// Walks `text` as expand_env_refs reads it: `literal` for text kept as written (a "${...}" whose
// NAME is not a variable name among it), `ref` for each reference.
template <class Literal, class Ref>
void scan_env_refs(std::string_view text, Literal&& literal, Ref&& ref) {
  while (true) {
    const auto open = text.find("${");
    if (open == std::string_view::npos) break;
    if (open > 0) literal(text.substr(0, open));
    // The first closing brace ends the reference, so braces do not nest: "${A:-{x}}" has the
    // fallback "{x" and leaves a literal "}".
    const auto close = text.find('}', open + 2);
    if (close == std::string_view::npos) {
      // With no closing brace left, no later reference can be complete either, so everything from
      // this "${" on is handed over as one literal after the loop.
      text.remove_prefix(open);
      break;
    }
    // For "a${B:-c}d", open is 1 and close is 7: `whole` is "${B:-c}", `inner` is "B:-c", and the
    // scan goes on with "d".
    const std::string_view whole = text.substr(open, close + 1 - open);
    const std::string_view inner = text.substr(open + 2, close - open - 2);
    text.remove_prefix(close + 1);

    const auto split = inner.find(":-");
    // Without ":-" the split is npos and substr takes all of `inner`. With several, the first one
    // splits: "A:-b:-c" is A with the fallback "b:-c".
    const std::string_view name = inner.substr(0, split);
    std::optional<std::string_view> fallback;
    if (split != std::string_view::npos) fallback = inner.substr(split + 2);
    if (!is_env_name(name)) {
      literal(whole);
      continue;
    }
    ref(EnvRef{whole, name, fallback});
  }
  if (!text.empty()) literal(text);
}

constexpr std::string_view kMasked = "•••";

}  // namespace

std::string expand_env_refs(std::string_view text, EnvLookup lookup) {
  std::string out;
  out.reserve(text.size());
  scan_env_refs(
      text, [&](std::string_view kept) { out.append(kept); },
      [&](const EnvRef& ref) {
        // A variable set to an empty string counts as unset: "${A:-x}" then gives "x", and "${A}"
        // stays in the text as written.
        if (auto value = lookup(ref.name); value && !value->empty()) {
          out.append(*value);
        } else if (ref.fallback) {
          out.append(*ref.fallback);
        } else {
          out.append(ref.whole);
        }
      });
  return out;
}

std::vector<std::string> env_ref_names(std::string_view text) {
  std::vector<std::string> names;
  scan_env_refs(text, [](std::string_view) {}, [&](const EnvRef& ref) { names.emplace_back(ref.name); });
  return names;
}

std::string mask_env_value(std::string_view text) {
  std::string out;
  scan_env_refs(
      text,
      [&](std::string_view) {
        // The scanner may report neighbouring literals separately, as "a", "${b-c}" and "d" for
        // "a${b-c}d"; the test merges them into one mask, which also hides how long the text was.
        if (!out.ends_with(kMasked)) out.append(kMasked);
      },
      [&](const EnvRef& ref) {
        // Doubled braces are fmt's escape for single ones. An empty default is masked too, so
        // "${A:-}" shows as "${A:-•••}".
        out.append(fmt::format("${{{}{}}}", ref.name, ref.fallback ? fmt::format(":-{}", kMasked) : ""));
      });
  return out;
}

// Runs on entries not yet checked, so values of an unexpected type are skipped rather than
// refused. Fields are read whatever the transport: a stdio entry that also has a url lists the
// url's variables too.
std::vector<std::string> mcp_entry_env_names(const json& entry) {
  std::vector<std::string> names;
  auto add = [&](const json* value) {
    if (!value || !value->is_string()) return;
    for (std::string& name : env_ref_names(value->get_ref<const std::string&>())) names.push_back(std::move(name));
  };
  auto add_values = [&](const json* object) {
    if (!object || !object->is_object()) return;
    for (const auto& [key, value] : object->items()) add(&value);
  };
  if (!entry.is_object()) return names;
  add(member(entry, "command"));
  add(member(entry, "url"));
  if (const json* args = member(entry, "args"); args && args->is_array())
    for (const json& arg : *args) add(&arg);
  add_values(member(entry, "env"));
  add_values(member(entry, "headers"));
  // std::unique drops only adjacent duplicates, and parse_mcp_server runs a binary search on the
  // result; both need this order.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

namespace {

// On success the pointer refers to the object inside `value`, which must outlive its use.
Result<const json::object_t*> expect_json_object(const json& value, std::string_view what) {
  if (!value.is_object()) return fail(object_text(what));
  return &value.get_ref<const json::object_t&>();
}

Result<std::map<std::string, std::string>> parse_string_map(const json* value, std::string_view what) {
  std::map<std::string, std::string> out;
  // Only an absent field means an empty map; a JSON null goes on to the object check and is
  // refused.
  if (!value) return out;
  const auto* object = TRY(expect_json_object(*value, what));
  for (const auto& [key, item] : *object) {
    // Names the key but not the value, which is of the wrong type and may be sensitive.
    if (!item.is_string()) return fail(fmt::format("{}.{} должен быть строкой", what, key));
    out.emplace(key, item.get<std::string>());
  }
  return out;
}

Result<Url> parse_mcp_url(const json* value, EnvLookup lookup) {
  if (!value || !value->is_string()) return fail("у HTTP/SSE-сервера нужен url");
  // Expansion comes first, so a variable may supply any part of the address, and the checks below
  // judge the final URL.
  auto url = parse_url(expand_env_refs(value->get_ref<const std::string&>(), lookup));
  if (!url) return fail("url MCP-сервера не похож на ссылку");
  if ((url->scheme != "https" && url->scheme != "http") || !url->host || url->host->empty())
    return fail("url MCP-сервера должен начинаться с https:// или http://");
  // A non-empty user name is refused even without a password, and a password is refused even when
  // empty.
  if ((url->user && !url->user->empty()) || url->password)
    return fail("логин и пароль в url не поддерживаются — используйте headers");
  return std::move(*url);
}

Result<McpHeaderMap> parse_mcp_headers(const json* value, EnvLookup lookup) {
  McpHeaderMap headers;
  for (auto& [name, value_text] : TRY(parse_string_map(value, "headers"))) {
    if (!http::is_token(name)) return fail(fmt::format("недопустимое имя HTTP-заголовка «{}»", name));
    std::string expanded = expand_env_refs(value_text, lookup);
    // Checked after expansion because a variable's value could bring in characters a header may
    // not hold. The refusal names the header only, keeping the value out of the message.
    if (!http::is_header_value(expanded)) return fail(fmt::format("недопустимое значение HTTP-заголовка «{}»", name));
    // Names that differ only in case are one header: the later one in key order stays.
    headers.erase(name);
    headers.emplace(name, std::move(expanded));
  }
  return headers;
}

Result<McpStdio> parse_stdio(const std::string& name, const json& entry, EnvLookup lookup) {
  McpStdio stdio;
  const json* command = member(entry, "command");
  const std::string_view command_text =
      command && command->is_string() ? std::string_view(command->get_ref<const std::string&>()) : std::string_view();
  // A missing or non-string command arrives here as empty text and gets the same refusal as a
  // blank one. So does "${X:-}" with X unset, while a plain "${X}" stays as text and passes.
  stdio.command = expand_env_refs(trim_unicode(command_text), lookup);
  if (stdio.command.empty()) return fail(fmt::format("у stdio-сервера «{}» нужна command", name));

  if (const json* args = member(entry, "args"); args && !args->is_null()) {
    if (!args->is_array()) return fail(fmt::format("args сервера «{}» должен быть массивом строк", name));
    for (const json& item : *args) {
      if (!item.is_string()) return fail(fmt::format("args сервера «{}» — только строки", name));
      // Each item remains one argument after expansion, even when the variable's value contains
      // spaces.
      stdio.args.push_back(expand_env_refs(item.get_ref<const std::string&>(), lookup));
    }
  }
  stdio.env = TRY(parse_string_map(member(entry, "env"), "env"));
  for (auto& [key, value] : stdio.env) value = expand_env_refs(value, lookup);
  return stdio;
}

enum class Kind { stdio, http, sse, unknown };

// An explicit string type decides alone and is matched exactly, so "HTTP" is unknown. A type that
// is not a string is ignored, and the fields decide.
Kind transport_of(const json& entry) {
  if (const json* type = member(entry, "type"); type && type->is_string()) {
    const auto& text = type->get_ref<const std::string&>();
    if (text == "sse") return Kind::sse;
    if (text == "http" || text == "streamable-http" || text == "streamableHttp" || text == "streamable_http")
      return Kind::http;
    if (text == "stdio") return Kind::stdio;
    return Kind::unknown;
  }
  // An entry with both command and url is stdio. One with neither is stdio too, so its refusal
  // asks for a command.
  if (member(entry, "command") || !member(entry, "url")) return Kind::stdio;
  return Kind::http;
}

Result<std::chrono::milliseconds> parse_timeout(const std::string& name, const json* value) {
  if (!value || value->is_null()) return std::chrono::milliseconds(60000);
  // The sign is tested before the value is read as unsigned, where -1 would turn into a huge
  // number. Fractions are refused, 5000.0 included, since JSON keeps them as floating point.
  const bool non_negative = value->is_number_unsigned() || (value->is_number_integer() && value->get<std::int64_t>() >= 0);
  if (!non_negative) return fail(fmt::format("timeout сервера «{}» — миллисекунды, целое число больше нуля", name));
  const auto ms = value->get<std::uint64_t>();
  if (ms == 0 || ms > static_cast<std::uint64_t>(kMaxTimeoutMs))
    return fail(fmt::format("timeout сервера «{}» — от 1 до 3600000 миллисекунд", name));
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace

Result<McpServerConfig> parse_mcp_server(const std::string& name, const json& entry, EnvLookup any_lookup) {
  // Only the variables mcp_entry_env_names names, which is what a project's confirmation shows.
  const std::vector<std::string> named = mcp_entry_env_names(entry);
  auto named_lookup = [&](std::string_view variable) -> std::optional<std::string> {
    // A name outside the list looks unset, so its default applies or the reference stays as
    // written. The list is built before the object check below, which works because a non-object
    // yields an empty list.
    if (!std::binary_search(named.begin(), named.end(), variable)) return std::nullopt;
    return any_lookup(variable);
  };
  const EnvLookup lookup = named_lookup;
  if (!is_valid_server_name(name))
    return fail("имя MCP-сервера не должно быть пустым или содержать управляющие символы");
  TRY(expect_json_object(entry, fmt::format("конфиг «{}»", name)));

  McpServerConfig config;
  switch (transport_of(entry)) {
    case Kind::unknown: return fail(fmt::format("тип MCP-сервера «{}» — stdio, http или sse", name));
    case Kind::stdio: config.transport = TRY(parse_stdio(name, entry, lookup)); break;
    case Kind::http: {
      Url url = TRY(parse_mcp_url(member(entry, "url"), lookup));
      config.transport = McpHttp{std::move(url), TRY(parse_mcp_headers(member(entry, "headers"), lookup))};
      break;
    }
    case Kind::sse: {
      Url url = TRY(parse_mcp_url(member(entry, "url"), lookup));
      config.transport = McpSse{std::move(url), TRY(parse_mcp_headers(member(entry, "headers"), lookup))};
      break;
    }
  }
  const json* disabled = member(entry, "disabled");
  // Anything but a JSON true leaves the server enabled, the string "true" included.
  config.disabled = disabled && disabled->is_boolean() && disabled->get<bool>();
  // Checked for disabled servers as well, so a bad timeout refuses the entry either way.
  config.timeout = TRY(parse_timeout(name, member(entry, "timeout")));
  config.raw = entry;
  config.name = name;
  return config;
}

std::optional<std::string> mcp_server_problem(const std::string& name, const json& entry, EnvLookup lookup) {
  auto parsed = parse_mcp_server(name, entry, lookup);
  if (parsed) return std::nullopt;
  return std::move(parsed).error();
}

Result<McpServerMap> parse_mcp_config(const json& value, EnvLookup lookup) {
  const auto* top = TRY(expect_json_object(value, "конфиг MCP"));
  const json::object_t* entries = top;
  if (auto it = top->find("mcpServers"); it != top->end()) {
    // The wrapper must stand alone: {"mcpServers": {...}, "x": 1} is refused. It follows that a
    // bare map cannot have a server called mcpServers.
    if (top->size() > 1) return fail("рядом с mcpServers других полей быть не должно");
    entries = TRY(expect_json_object(it->second, "mcpServers"));
  }
  McpServerMap servers;
  for (const auto& [name, entry] : *entries) servers.insert_or_assign(name, TRY(parse_mcp_server(name, entry, lookup)));
  return servers;
}

Result<McpServerMap> read_mcp_config_file(const std::filesystem::path& path, EnvLookup lookup) {
  std::error_code status_error;
  const auto status = std::filesystem::status(path, status_error);
  if (status_error || !std::filesystem::exists(status)) return McpServerMap{};
  return parse_mcp_config_file(path, read_stored_file(path, kStateFileMaxBytes), lookup);
}

Result<McpServerMap> parse_mcp_config_file(const std::filesystem::path& path, const StoredFileBytes& bytes,
                                           EnvLookup lookup) {
  const std::string shown = utf8_lossy(path.native());
  if (!bytes) return fail(fmt::format("не прочитать {}: {}", shown, io_error_text(bytes.error())));
  // The read succeeded but found no file, which also covers one deleted between the status check
  // in read_mcp_config_file and the read.
  if (!*bytes) return McpServerMap{};
  const std::string& text = **bytes;
  // Tested before the blank check and the JSON reader, so both get valid UTF-8; the failure is
  // worded like a read error, using the system's text for EILSEQ.
  if (!is_valid_utf8(text))
    return fail(fmt::format("не прочитать {}: {}", shown, io_error_text(std::error_code(EILSEQ, std::system_category()))));
  if (is_blank_text(text)) return McpServerMap{};

  auto read = read_json_unquoted(text, {.max_bytes = kStateFileMaxBytes});
  if (!read) return fail(fmt::format("ошибка JSON в {}: {}", shown, read.error().message));
  auto servers = parse_mcp_config(read->value, lookup);
  if (!servers) return fail(fmt::format("{}: {}", shown, servers.error()));
  return servers;
}

json mcp_config_json(const McpServerMap& servers) {
  json entries = json::object();
  // Copies the entry whole, so fields the parser does not know survive a rewrite and expanded
  // variable values are not written out.
  for (const auto& [name, config] : servers) entries[name] = *config.raw;
  return json{{"mcpServers", std::move(entries)}};
}

}  // namespace velmo
