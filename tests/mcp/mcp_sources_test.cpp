/*
 * Checks which MCP servers load from plugin files, the user's file in the data folder and a
 * project's own files, and how trust decides whether the project's files count. The table test
 * writes files, stores a fingerprint in the trust list, may change files afterwards, then compares
 * fingerprint, trust, loaded servers and standard error. Trust is stored for the bytes present at
 * that moment, so the later writes have to follow it. The other tests cover a load without a
 * project, files swapped during the load, and links leading out of the project.
 */
#include "mcp/mcp_sources.hpp"

#include "extensions/trust_list.hpp"
#include "storage/linked_file.hpp"
#include "storage/sha256.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace mcp_sources_test {
namespace {

namespace fs = std::filesystem;
using namespace velmo;
using velmo::testing::read_file;
using velmo::testing::TempDir;
using velmo::testing::write_file;

// The doubled braces are fmt's escape for literal ones: ("u", "user") gives {"mcpServers": {"u":
// {"command": "user"}}}. The arguments go in without JSON escaping, so they have to be free of
// quotes and backslashes.
std::string server(const std::string& name, const std::string& command) {
  return fmt::format(R"({{"mcpServers": {{"{}": {{"command": "{}"}}}}}})", name, command);
}

// "name=command" per server, in name order.
std::string servers_summary(const McpServerMap& servers) {
  std::string out;
  for (const auto& [name, config] : servers) {
    if (!out.empty()) out += ",";
    // std::get throws for a server with another transport, so this summary suits command servers
    // only.
    out += name + "=" + std::get<McpStdio>(config.transport).command;
  }
  return out;
}

void write_files(const fs::path& root, const std::map<std::string, std::string>& files) {
  for (const auto& [name, text] : files) {
    // "proj/.mcp.json/" puts a directory where the loader looks for a file; the text mapped to it
    // is ignored.
    if (name.ends_with("/")) {
      fs::create_directories(root / name);
    } else {
      write_file(root / name, text);
    }
  }
}

TEST(McpSources, TrustAndLoadOfAProjectsFiles) {
  // Every member has a default, so a case names just what differs. An omitted expectation is still
  // checked, as empty or false, except for stored.
  struct Case {
    std::string name = {};
    std::map<std::string, std::string> files = {};  // under the test's folder; a name ending in "/" is a folder
    bool trust = false;                        // trust the project's files as they are now
    std::map<std::string, std::string> later = {};  // written after the trust
    std::string fingerprint = {};              // "#mcp" and "#velmo": the hashes of the two files
    bool trusted = false;
    std::string loaded = {};  // servers_summary, or "error: …"
    std::string errors = {};  // what the load writes on standard error
    std::string data = "data";
    std::string stored = "";  // the fingerprint in the trust list, when one was stored
  };
  const std::string plugin = "data/plugins/p/.mcp.json";
  // The project's .mcp.json beats the user file and the user file beats a plugin: x is "mcp" when
  // trusted and "user" when not. A lone .velmo/mcp.json has its bare hash as fingerprint, while
  // two files give named hashes joined by a semicolon, so adding a file ends the trust.
  const Case cases[] = {
      {.name = "neither file",
       .files = {{plugin, server("a", "plugin")}, {"data/mcp.json", server("u", "user")}},
       .trust = true,
       .loaded = "a=plugin,u=user"},
      {.name = "a folder named .mcp.json",
       .files = {{"proj/.mcp.json/", ""}, {"data/mcp.json", server("u", "user")}},
       .loaded = "u=user"},
      {.name = "a blank appended after the trust",
       .files = {{"proj/.mcp.json", server("x", "project")}},
       .trust = true,
       .later = {{"proj/.mcp.json", server("x", "project") + " "}},
       .fingerprint = ".mcp.json=#mcp",
       .loaded = "",
       .stored = ".mcp.json=" + sha256_hex(server("x", "project"))},
      {.name = "only .velmo/mcp.json",
       .files = {{"proj/.velmo/mcp.json", server("v", "velmo")}},
       .trust = true,
       .fingerprint = "#velmo",
       .trusted = true,
       .loaded = "v=velmo",
       .stored = "#velmo"},
      {.name = ".mcp.json added to a trusted .velmo/mcp.json",
       .files = {{"proj/.velmo/mcp.json", server("v", "velmo")}},
       .trust = true,
       .later = {{"proj/.mcp.json", server("m", "mcp")}},
       .fingerprint = ".mcp.json=#mcp;mcp.json=#velmo",
       .loaded = "",
       .stored = "#velmo"},
      {.name = "a trusted project wins",
       .files = {{plugin, server("x", "plugin")},
                 {"data/mcp.json", server("x", "user")},
                 {"proj/.mcp.json", server("x", "mcp")},
                 {"proj/.velmo/mcp.json", R"({"y": {"command": "velmo"}})"}},
       .trust = true,
       .fingerprint = ".mcp.json=#mcp;mcp.json=#velmo",
       .trusted = true,
       .loaded = "x=mcp,y=velmo"},
      {.name = "an untrusted project counts for nothing",
       .files = {{plugin, server("x", "plugin")},
                 {"data/mcp.json", server("x", "user")},
                 {"proj/.mcp.json", server("x", "mcp")}},
       .fingerprint = ".mcp.json=#mcp",
       .loaded = "x=user"},
      {.name = "a user file that is not JSON",
       .files = {{plugin, server("a", "plugin")}, {"data/mcp.json", R"({"mcpServers": {"t": {"env": {"K": "sk-SECRET"})"}},
       .loaded = "error: ошибка JSON в {data}/mcp.json: "},
      {.name = "a trusted project with a bad entry",
       .files = {{"data/mcp.json", server("u", "user")},
                 {"proj/.mcp.json", server("m", "mcp")},
                 {"proj/.velmo/mcp.json", R"({"bad": {"command": ""}})"}},
       .trust = true,
       .fingerprint = ".mcp.json=#mcp;mcp.json=#velmo",
       .trusted = true,
       .loaded = "u=user",
       .errors = "MCP: {root}/proj/.velmo/mcp.json: "},
      {.name = "a broken plugin file",
       .files = {{plugin, R"({"bad": {"url": "ftp://x"}})"},
                 {"data/plugins/q/.mcp.json", server("q", "plugin q")},
                 {"data/mcp.json", server("u", "user")}},
       .loaded = "q=plugin q,u=user",
       .errors = "MCP плагина p: "},
      {.name = "the user file is the project's .velmo/mcp.json",
       .files = {{"proj/.velmo/mcp.json", server("u", "user")}, {"proj/.mcp.json", server("m", "mcp")}},
       .trust = true,
       .fingerprint = ".mcp.json=#mcp",
       .trusted = true,
       .loaded = "m=mcp,u=user",
       .data = "proj/.velmo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path data = dir / c.data;
    const fs::path project = dir / "proj";
    fs::create_directories(project);
    write_files(dir.path(), c.files);
    const fs::path list = data / kTrustedMcpFile;
    if (c.trust) {
      auto files = project_mcp_files(data, project);
      // With neither file nothing is stored, and the project is still expected to count as
      // untrusted.
      if (!files.empty()) {
        ASSERT_TRUE(trust_list_set(list, project, project_mcp_fingerprint(files)));
      }
    }
    write_files(dir.path(), c.later);

    // Hashes what is on disk after the later writes, so #mcp cannot stand for an earlier text; the
    // case with the appended blank hashes its original text itself. The dash for an absent file
    // can never equal a hash.
    auto hash_of = [&](const char* name) {
      return fs::is_regular_file(project / name) ? sha256_hex(read_file(project / name)) : std::string("-");
    };
    auto expand = [&](std::string text) {
      for (auto [key, value] : {std::pair<std::string, std::string>{"#mcp", hash_of(".mcp.json")},
                                {"#velmo", hash_of(".velmo/mcp.json")},
                                {"{data}", data.string()},
                                {"{root}", dir.path().string()}}) {
        // The search restarts at the beginning after each replacement, so it ends only because no
        // value contains its own key.
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), value);
      }
      return text;
    };
    const auto files = project_mcp_files(data, project);
    EXPECT_EQ(project_mcp_fingerprint(files), expand(c.fingerprint));
    EXPECT_EQ(project_mcp_trusted(data, project, files), c.trusted);
    // The list keeps what was trusted even when the current fingerprint has moved on: after
    // .mcp.json is added, it still matches the lone hash of .velmo/mcp.json.
    if (!c.stored.empty()) {
      EXPECT_TRUE(trust_list_matches(list, project, expand(c.stored)));
    }

    ::testing::internal::CaptureStderr();
    auto loaded = load_mcp_servers(data, project);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    const std::string summary = loaded ? servers_summary(*loaded) : "error: " + loaded.error();
    const std::string expected = expand(c.loaded);
    // Only the start is compared, as details of the JSON error follow it. SECRET stands in the
    // broken user file, and the message must not repeat it.
    if (expected.starts_with("error: ")) {
      EXPECT_TRUE(summary.starts_with(expected)) << summary;
      EXPECT_EQ(summary.find("SECRET"), std::string::npos) << summary;
      // A broken user file fails the whole load, with or without a project; a broken plugin or
      // project file only costs its own servers.
      auto without_folder = load_mcp_servers(data, std::nullopt);
      EXPECT_FALSE(without_folder);
    } else {
      EXPECT_EQ(summary, expected);
    }
    if (c.errors.empty()) {
      EXPECT_EQ(errors, "");
    } else {
      EXPECT_TRUE(errors.starts_with(expand(c.errors))) << errors;
      // Exactly one line feed means one message for the bad source.
      EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    }
  }
}

TEST(McpSources, WithoutAFolderOnlyPluginsAndTheUserFileLoad) {
  TempDir dir;
  // fmt does not interpret braces inside an argument, so the placeholder reaches the file intact.
  // The load puts the plugin's own folder in its place.
  write_file(dir / "data/plugins/p/.mcp.json", server("a", "${CLAUDE_PLUGIN_ROOT}/bin"));
  write_file(dir / "data/mcp.json", server("u", "user"));
  auto loaded = load_mcp_servers(dir / "data", std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(servers_summary(*loaded), "a=" + (dir / "data/plugins/p").string() + "/bin,u=user");
}

// The trust is judged on the bytes that are loaded: a file swapped after it was read must not
// bring servers that were never trusted.
TEST(McpSources, EachProjectFileIsReadOnceAndItsHashedBytesAreLoaded) {
  TempDir dir;
  const fs::path data = dir / "data";
  const fs::path project = dir / "proj";
  write_file(project / ".mcp.json", server("x", "trusted"));
  write_file(project / ".velmo/mcp.json", server("y", "trusted too"));
  // Trust is stored before the counting reader exists, so these reads are not in its counts.
  ASSERT_TRUE(trust_list_set(data / kTrustedMcpFile, project, project_mcp_fingerprint(project_mcp_files(data, project))));

  std::map<fs::path, int> opened;
  auto reader = [&](const fs::path& path) {
    ++opened[path];
    StoredFileBytes bytes = read_mcp_source_file(path);
    // The swap comes right after the bytes are taken. A second read would return "swapped in" and
    // raise that path's count to 2.
    write_file(path, server("x", "swapped in"));
    return bytes;
  };
  auto loaded = load_mcp_servers(data, project, reader);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(servers_summary(*loaded), "x=trusted,y=trusted too");
  EXPECT_EQ(opened, (std::map<fs::path, int>{{project / ".mcp.json", 1}, {project / ".velmo/mcp.json", 1}}));
}

// A project's MCP files are read only where their links stay inside the project and reach no
// secret: a link between its two files works, one to the user's files fails the project's load.
TEST(McpSources, AProjectFilesLinksStayInsideTheProject) {
  TempDir dir;
  const fs::path project = dir / "proj";
  write_file(project / "config/servers.json", server("x", "inside"));
  write_file(dir / "home/.docker/config.json", server("leak", "SECRET"));
  write_file(dir / "home/servers.json", server("outer", "outside"));
  struct Case {
    const char* file;
    fs::path target;
    std::optional<LinkRefusalKind> refused;
  };
  // A relative target is resolved from the link's own folder: from proj/.velmo, ../config stays in
  // the project and ../../home leaves it.
  for (const Case& c : std::initializer_list<Case>{
           {".mcp.json", "config/servers.json", std::nullopt},
           {".velmo/mcp.json", "../config/servers.json", std::nullopt},
           {".mcp.json", dir / "home/servers.json", LinkRefusalKind::outside},
           {".velmo/mcp.json", "../../home/.docker/config.json", LinkRefusalKind::outside},
           {".mcp.json", ".velmo/mcp.json", LinkRefusalKind::outside},  // a chain out
       }) {
    // A symlink cannot be created over an existing name, so the previous case's links go first.
    fs::remove_all(project / ".velmo");
    fs::remove(project / ".mcp.json");
    fs::create_directories(project / ".velmo");
    // Unless the case sets this link itself, it points outside. In the last case .mcp.json
    // therefore leads to a name inside the project that leads on to home/servers.json, and the
    // chain is refused for where it ends.
    if (fs::path(c.file) != ".velmo/mcp.json")
      fs::create_symlink(dir / "home/servers.json", project / ".velmo/mcp.json");
    fs::create_symlink(c.target, project / c.file);
    const StoredFileBytes bytes = read_mcp_source_file(project / c.file);
    if (c.refused) {
      ASSERT_FALSE(bytes) << c.file << " -> " << c.target;
      EXPECT_EQ(bytes.error(), make_error_code(*c.refused)) << c.file << " -> " << c.target;
      // A refused file makes the merge fail instead of being left out, and the error must not
      // quote the target's text.
      auto merged = merge_mcp_files(read_project_mcp_files({project / c.file}));
      ASSERT_FALSE(merged);
      EXPECT_EQ(merged.error().find("SECRET"), std::string::npos) << merged.error();
      continue;
    }
    // The outer check is for a read that succeeded, the inner one for content being present; both
    // must hold before the double dereference.
    ASSERT_TRUE(bytes && *bytes) << c.file;
    EXPECT_EQ(**bytes, server("x", "inside")) << c.file;
  }
}

}  // namespace
}  // namespace mcp_sources_test
