// The MCP settings format: every refusal text in the order the checks run, the rules that decide
// without a text, ${VAR} references, and files read and written back.
#include "mcp/mcp_config.hpp"

#include "login_shell/login_shell.hpp"
#include "storage/storage.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace velmo {
namespace {

using nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;

// No variable is set here but those a test sets itself.
std::optional<std::string> no_login_env(std::string_view name) {
  // The view need not end in a null byte, which getenv requires, so the name is copied first. A
  // variable set to an empty value comes back as an empty string, not as nullopt, so set and unset
  // stay apart.
  if (const char* value = std::getenv(std::string(name).c_str())) return std::string(value);
  return std::nullopt;
}

// Malformed JSON in a test's own text throws from json::parse instead of giving a refusal, so the
// errors seen here come from the checks on the parsed value.
Result<McpServerMap> parse(const char* text) { return parse_mcp_config(json::parse(text), &no_login_env); }

TEST(McpConfig, RefusalsInTheOrderOfTheChecks) {
  struct Case {
    const char* file;
    const char* error;
  };
  const Case cases[] = {
      {R"([])", "конфиг MCP должен быть JSON-объектом"},
      {R"({"mcpServers": {}, "x": 1})", "рядом с mcpServers других полей быть не должно"},
      {R"({"mcpServers": []})", "mcpServers должен быть JSON-объектом"},
      {R"({"  ": {"command": "x"}})", "имя MCP-сервера не должно быть пустым или содержать управляющие символы"},
      {R"({"a\tb": {"command": "x"}})", "имя MCP-сервера не должно быть пустым или содержать управляющие символы"},
      {R"({"a\u009f": {"command": "x"}})", "имя MCP-сервера не должно быть пустым или содержать управляющие символы"},
      {R"({"a": 1})", "конфиг «a» должен быть JSON-объектом"},
      {R"({"a": {"type": "HTTP", "url": "https://h/"}})", "тип MCP-сервера «a» — stdio, http или sse"},
      {R"({"a": {"command": "  "}})", "у stdio-сервера «a» нужна command"},
      {R"({"a": {"command": 5}})", "у stdio-сервера «a» нужна command"},
      {R"({"a": {"command": "x", "args": "y"}})", "args сервера «a» должен быть массивом строк"},
      {R"({"a": {"command": "x", "args": ["y", 1]}})", "args сервера «a» — только строки"},
      {R"({"a": {"command": "x", "env": null}})", "env должен быть JSON-объектом"},
      {R"({"a": {"command": "x", "env": {"K": 1}}})", "env.K должен быть строкой"},
      {R"({"a": {"url": "https://h/", "headers": []}})", "headers должен быть JSON-объектом"},
      {R"({"a": {"url": "https://h/", "headers": {"X": true}}})", "headers.X должен быть строкой"},
      {R"({"a": {"type": "sse"}})", "у HTTP/SSE-сервера нужен url"},
      {R"({"a": {"type": "http", "url": 5}})", "у HTTP/SSE-сервера нужен url"},
      {R"({"a": {"url": "no link"}})", "url MCP-сервера не похож на ссылку"},
      {R"({"a": {"url": "ftp://h/"}})", "url MCP-сервера должен начинаться с https:// или http://"},
      {R"({"a": {"url": "mailto:a@b"}})", "url MCP-сервера должен начинаться с https:// или http://"},
      {R"({"a": {"url": "https://u@h/"}})", "логин и пароль в url не поддерживаются — используйте headers"},
      {R"({"a": {"url": "https://u:p@h/"}})", "логин и пароль в url не поддерживаются — используйте headers"},
      {R"({"a": {"url": "https://:p@h/"}})", "логин и пароль в url не поддерживаются — используйте headers"},
      {R"({"a": {"url": "https://h/", "headers": {"Bad Name": "v"}}})", "недопустимое имя HTTP-заголовка «Bad Name»"},
      {R"({"a": {"url": "https://h/", "headers": {"X": "a\u0001b"}}})", "недопустимое значение HTTP-заголовка «X»"},
      {R"({"a": {"url": "https://h/", "headers": {"X": "a\u007f"}}})", "недопустимое значение HTTP-заголовка «X»"},
      {R"({"a": {"command": "x", "timeout": "5"}})", "timeout сервера «a» — миллисекунды, целое число больше нуля"},
      {R"({"a": {"command": "x", "timeout": 1.5}})", "timeout сервера «a» — миллисекунды, целое число больше нуля"},
      {R"({"a": {"command": "x", "timeout": -1}})", "timeout сервера «a» — миллисекунды, целое число больше нуля"},
      {R"({"a": {"command": "x", "timeout": true}})", "timeout сервера «a» — миллисекунды, целое число больше нуля"},
      {R"({"a": {"command": "x", "timeout": 0}})", "timeout сервера «a» — от 1 до 3600000 миллисекунд"},
      {R"({"a": {"command": "x", "timeout": 3600001}})", "timeout сервера «a» — от 1 до 3600000 миллисекунд"},
      // The first entry in key order that fails decides.
      {R"({"b": {"command": ""}, "a": {"type": "x"}})", "тип MCP-сервера «a» — stdio, http или sse"},
  };
  for (const Case& c : cases) {
    auto parsed = parse(c.file);
    // An entry that is accepted has no error to compare, so the test stops here and names the file
    // that got through.
    ASSERT_FALSE(parsed) << c.file;
    EXPECT_EQ(parsed.error(), c.error) << c.file;
  }
}

TEST(McpConfig, RulesWithoutText) {
  ScopedEnv unset("VELMO_UNSET_X", nullptr);
  auto servers = parse(R"({
    "plain": {"command": "node", "args": null, "disabled": "yes"},
    "url only": {"url": "https://h.example/mcp", "timeout": 1},
    "both": {"url": "https://h/", "command": "srv", "timeout": 3600000, "disabled": true},
    "legacy": {"type": "sse", "url": "http://127.0.0.1:9/sse", "timeout": null},
    "numeric": {"type": 7, "url": "https://@h/"},
    "camel": {"type": "streamableHttp", "url": "https://h/", "headers": {"X-A": "1", "x-a": "2", "T": "a\tb"}},
    " a ": {"command": " ${VELMO_UNSET_X} "}
  })");
  ASSERT_TRUE(servers) << servers.error();
  auto kind = [&](const char* name) { return std::string(mcp_transport_kind(servers->at(name).transport)); };
  EXPECT_EQ(kind("plain"), "stdio");
  EXPECT_EQ(kind("url only"), "http");
  // With no type given, command wins over url.
  EXPECT_EQ(kind("both"), "stdio");
  EXPECT_EQ(kind("legacy"), "sse");
  EXPECT_EQ(kind("numeric"), "http");
  EXPECT_EQ(kind("camel"), "http");

  const auto& plain = servers->at("plain");
  EXPECT_TRUE(std::get<McpStdio>(plain.transport).args.empty());
  // The string "yes" does not disable a server; the boolean true in "both" does.
  EXPECT_FALSE(plain.disabled);
  // Without a timeout the limit is 60000 ms, and the null in "legacy" counts as no timeout too.
  EXPECT_EQ(plain.timeout, std::chrono::milliseconds(60000));
  // Both ends of the range are accepted as they stand: 1 here and 3600000 for "both".
  EXPECT_EQ(servers->at("url only").timeout, std::chrono::milliseconds(1));
  EXPECT_EQ(servers->at("both").timeout, std::chrono::milliseconds(3600000));
  EXPECT_TRUE(servers->at("both").disabled);
  EXPECT_EQ(servers->at("legacy").timeout, std::chrono::milliseconds(60000));
  EXPECT_EQ(std::get<McpHttp>(servers->at("url only").transport).url.text, "https://h.example/mcp");

  const auto& headers = std::get<McpHttp>(servers->at("camel").transport).headers;
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers.at("X-A"), "2");
  EXPECT_EQ(headers.at("t"), "a\tb");

  // The name keeps its outer spaces, as it is the key the entry is found by, while the command
  // loses them. The unset reference has no default and stays as written, so the command is not
  // empty and passes the check.
  ASSERT_TRUE(servers->contains(" a "));
  EXPECT_EQ(servers->at(" a ").name, " a ");
  EXPECT_EQ(std::get<McpStdio>(servers->at(" a ").transport).command, "${VELMO_UNSET_X}");

  // An empty mcpServers is a valid file with no servers, not a refusal.
  auto empty = parse(R"({"mcpServers": {}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto wrapped = parse(R"({"mcpServers": {"w": {"command": "x"}}})");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->size(), 1u);
  // This checks a single entry without its file: nullopt means the entry is fine, otherwise the
  // text is the one that parsing a file with that entry gives.
  EXPECT_EQ(mcp_server_problem("w", json::parse(R"({"command": "x"})"), &no_login_env), std::nullopt);
  EXPECT_EQ(mcp_server_problem("w", json::parse(R"({})"), &no_login_env), "у stdio-сервера «w» нужна command");
}

TEST(McpConfig, ExpandedFieldsAndEquality) {
  // The variable has to be set before the parse, because references are expanded there and the
  // result is stored in the transport.
  ScopedEnv set("VELMO_MCP_HOST", "h.example");
  auto servers = parse(R"({
    "s": {"command": "${VELMO_MCP_HOST}", "args": ["--h=${VELMO_MCP_HOST}"], "env": {"${VELMO_MCP_HOST}": "${VELMO_MCP_HOST}"}},
    "h": {"url": "https://${VELMO_MCP_HOST}/m", "headers": {"Authorization": "Bearer ${VELMO_MCP_HOST}"}}
  })");
  ASSERT_TRUE(servers) << servers.error();
  const auto& stdio = std::get<McpStdio>(servers->at("s").transport);
  EXPECT_EQ(stdio.command, "h.example");
  EXPECT_EQ(stdio.args, std::vector<std::string>{"--h=h.example"});
  // Only the value of an env pair is expanded; the key keeps its reference as literal text.
  EXPECT_EQ(stdio.env, (std::map<std::string, std::string>{{"${VELMO_MCP_HOST}", "h.example"}}));
  const auto& http = std::get<McpHttp>(servers->at("h").transport);
  EXPECT_EQ(http.url.text, "https://h.example/m");
  EXPECT_EQ(http.headers.at("authorization"), "Bearer h.example");

  const McpServerConfig copy = clone_mcp_server_config(servers->at("h"));
  EXPECT_TRUE(mcp_server_config_eq(copy, servers->at("h")));
  EXPECT_FALSE(mcp_server_config_eq(copy, servers->at("s")));
  // The clone has a raw JSON of its own. Were it shared with copy, the new field would show up in
  // both and they would still compare equal. The comparison takes in raw as well, so a field the
  // parser has no use for also makes two configs differ.
  McpServerConfig other_raw = clone_mcp_server_config(copy);
  (*other_raw.raw)["extra"] = 1;
  EXPECT_FALSE(mcp_server_config_eq(other_raw, copy));
}

TEST(McpConfig, EnvReferences) {
  ScopedEnv set("VELMO_SET", "v");
  ScopedEnv unset("VELMO_UNSET", nullptr);
  ScopedEnv login_only("VELMO_LOGIN_ONLY", nullptr);
  // A login shell whose environment has a variable that the process's has not.
  LoginShell shell({.shell = "/bin/sh", .env = {{"VELMO_LOGIN_ONLY", "w"}, {"VELMO_TWICE", "${VELMO_SET}"}}});
  // Unset in the process, so that the value can come only from the login shell's environment.
  ScopedEnv twice("VELMO_TWICE", nullptr);
  auto lookup = [&](std::string_view name) { return shell.env_var(name); };
  struct Case {
    const char* text;
    const char* expanded;
  };
  // A default is used when the variable is unset, even an empty one: "${VELMO_UNSET:-}" gives "",
  // while "${VELMO_UNSET}" stays as it is. Text that is not a well-formed reference is copied
  // unchanged: a name with a dash, an empty name, a missing brace, a bare $. Expansion makes one
  // pass, so the "${VELMO_SET}" found in VELMO_TWICE is not expanded to "v".
  const Case cases[] = {
      {"${VELMO_SET:-d}", "v"},
      {"${VELMO_UNSET:-}", ""},
      {"${VELMO_UNSET:-d}", "d"},
      {"${VELMO_UNSET}", "${VELMO_UNSET}"},
      {"${A-B}", "${A-B}"},
      {"${}", "${}"},
      {"x${VELMO_SET", "x${VELMO_SET"},
      {"$VELMO_SET", "$VELMO_SET"},
      {"${VELMO_SET}${VELMO_SET}", "vv"},
      {"a ${VELMO_SET} b", "a v b"},
      {"${VELMO_LOGIN_ONLY}", "w"},
      {"${VELMO_TWICE}", "${VELMO_SET}"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_env_refs(c.text, lookup), c.expanded) << c.text;
}

// What a confirmation shows of a value: its literal text masked, its references named, exactly the
// references the expansion reads.
TEST(McpConfig, EnvReferencesAsAConfirmationShowsThem) {
  struct Case {
    const char* text;
    const char* masked;
    std::vector<std::string> names;
  };
  // A run of literal text becomes one mask of fixed length, so "Bearer " and "secret-literal" look
  // alike and their lengths do not show. A default is masked too, since it is literal text: in
  // "${B:-fallback}/x" both "fallback" and "/x" are hidden and the name B stays. Malformed
  // references count as literal text and give no names, and an empty value gets no mask.
  const Case cases[] = {
      {"Bearer ${TOKEN}", "•••${TOKEN}", {"TOKEN"}},
      {"secret-literal", "•••", {}},
      {"${A}${B:-fallback}/x", "${A}${B:-•••}•••", {"A", "B"}},
      {"${A-B} ${} $PLAIN x${OPEN", "•••", {}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mask_env_value(c.text), c.masked) << c.text;
    EXPECT_EQ(env_ref_names(c.text), c.names) << c.text;
  }

  // Every field the parse expands is named, and the parse expands a named variable as before.
  const nlohmann::json entry = {{"type", "http"},
                                {"url", "http://127.0.0.1:9/${P}"},
                                {"headers", {{"Authorization", "Bearer ${T}"}, {"X", "${T}"}}},
                                {"command", "${C}"},
                                {"args", {"${A}"}},
                                {"env", {{"E", "${E}"}}}};
  // The names are sorted and given once: T stands in two headers but is listed once, and after P,
  // though headers come before url in the object's key order. The fields of both transports are
  // searched, whatever the type says.
  EXPECT_EQ(mcp_entry_env_names(entry), (std::vector<std::string>{"A", "C", "E", "P", "T"}));
  // Each value is made from its name, so the result shows which variable went where: "${P}"
  // becomes "vP".
  auto lookup = [](std::string_view name) -> std::optional<std::string> { return "v" + std::string(name); };
  auto parsed = parse_mcp_server("s", entry, lookup);
  ASSERT_TRUE(parsed) << parsed.error();
  // An explicit type decides over a command, unlike the entry "both" above, which has no type.
  const auto& http = std::get<McpHttp>(parsed->transport);
  EXPECT_EQ(http.url.text, "http://127.0.0.1:9/vP");
  EXPECT_EQ(http.headers.at("Authorization"), "Bearer vT");
}

TEST(McpConfig, Files) {
  TempDir dir;
  ScopedEnv set("VELMO_MCP_TOKEN", "tok");
  auto read = [&](const std::string& name) { return read_mcp_config_file(dir / name, &no_login_env); };

  // A file that does not exist means no servers, and so does one with nothing but whitespace,
  // which as JSON would be an error.
  auto missing = read("missing.json");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  testing::write_file(dir / "blank.json", " \n\t\n");
  auto blank = read("blank.json");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());

  // Other read failures are reported with the path and the system's text; they must not pass for
  // an empty config.
  std::filesystem::create_directory(dir / "folder.json");
  auto folder = read("folder.json");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "не прочитать " + (dir / "folder.json").string() + ": Is a directory");

  // The fault sits right after a secret: the message places it, never quotes it.
  testing::write_file(dir / "broken.json", "{\"a\": {\"headers\": {\"X\": \"sk-live-123\n\"}}}");
  auto broken = read("broken.json");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("ошибка JSON в " + (dir / "broken.json").string() + ": ")) << broken.error();
  EXPECT_NE(broken.error().find("line 2, column 0"), std::string::npos) << broken.error();
  EXPECT_EQ(broken.error().find("sk-"), std::string::npos) << broken.error();

  testing::write_file(dir / "refused.json", R"({"a": {"command": ""}})");
  auto refused = read("refused.json");
  ASSERT_FALSE(refused);
  // A refusal from the checks keeps its text and gets the path in front.
  EXPECT_EQ(refused.error(), (dir / "refused.json").string() + ": у stdio-сервера «a» нужна command");

  testing::write_file(dir / "mcp.json", R"({"mcpServers": {
    "z": {"url": "https://h/", "headers": {"Authorization": "Bearer ${VELMO_MCP_TOKEN}"}, "note": [2, 1]},
    "a": {"command": "${VELMO_MCP_TOKEN}", "env": {"B": "1", "A": "${VELMO_MCP_TOKEN}"}}
  }})");
  auto servers = read("mcp.json");
  ASSERT_TRUE(servers) << servers.error();
  // The parsed transport holds the expanded token, while the file saved below must hold the
  // reference again.
  EXPECT_EQ(std::get<McpHttp>(servers->at("z").transport).headers.at("Authorization"), "Bearer tok");
  const auto out = dir / "out" / "mcp.json";
  // The folder "out" does not exist yet, so the save has to create it.
  ASSERT_TRUE(save_json_value({.path = out, .is_private = true}, mcp_config_json(*servers)));
  // What is written comes from the raw entries, so "tok" never reaches the disk, the unknown
  // "note" survives and no defaults such as timeout are added. Object keys come out sorted, while
  // the array keeps its order 2, 1.
  EXPECT_EQ(testing::read_file(out), R"({
  "mcpServers": {
    "a": {
      "command": "${VELMO_MCP_TOKEN}",
      "env": {
        "A": "${VELMO_MCP_TOKEN}",
        "B": "1"
      }
    },
    "z": {
      "headers": {
        "Authorization": "Bearer ${VELMO_MCP_TOKEN}"
      },
      "note": [
        2,
        1
      ],
      "url": "https://h/"
    }
  }
}
)");
  struct stat info {};
  ASSERT_EQ(::stat(out.c_str(), &info), 0);
  // The mask drops the file type bits. 0600 lets the owner alone read and write the file, whose
  // env and headers may hold literal secrets.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace velmo
