// Plugin sources that are git repositories, with real git: over SSH to a loopback sshd, over
// HTTPS to a loopback server for catalogue entries, a server that never answers, and plain HTTP
// on this machine.
#include "extensions/plugin_sources.hpp"
#include "startup/startup_fixture.hpp"
#include "support/https_git_server.hpp"
#include "support/loopback_sshd.hpp"
#include "support/process_group.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <set>
#include <thread>

namespace plugin_git_test {
namespace {

namespace fs = std::filesystem;
using namespace velmo;
using nlohmann::json;
using velmo::testing::read_file;
using velmo::testing::ScopedEnv;
using velmo::testing::StartedProgram;
using velmo::testing::TempDir;
using velmo::testing::write_file;

// Sends a command that must fail and returns its message. The program is a parameter because there
// is no fixture here: a test that needs its own environment sets it before it starts the program.
std::string refusal(const StartedProgram& program, const std::string& command, json payload) {
  desktop::Answer answer = program.call(command, std::move(payload));
  EXPECT_FALSE(answer.ok) << answer.value;
  return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
}

// The names in a folder as a set, since the order of directory iteration is unspecified. The error
// code keeps a missing folder from throwing; it gives an empty set, just as an empty folder does.
std::set<std::string> folder_names(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& item : fs::directory_iterator(folder, error)) names.insert(item.path().filename());
  return names;
}

// Puts a folder in front of the current PATH, so its programs are found before the system's. PATH
// must be set.
std::string path_with(const fs::path& first) { return first.string() + ":" + std::getenv("PATH"); }

TEST(PluginGitSources, SshClonesIntoTheStagingFolderAndCleansOldClones) {
  auto sshd = velmo::testing::LoopbackSshd::start();
  ASSERT_TRUE(sshd.has_value()) << sshd.error();
  // git runs ssh in batch mode: the host must be known beforehand.
  write_file((*sshd)->known_hosts(),
             fmt::format("[127.0.0.1]:{} {}", (*sshd)->port(), read_file((*sshd)->folder() / "host_key.pub")));
  // git finds ssh through PATH, so the folder of the test's own ssh program has to come first.
  ScopedEnv path("PATH", path_with(velmo::testing::test_ssh_program().parent_path()).c_str());
  TempDir repos;
  ASSERT_TRUE(velmo::testing::make_bare_repository(repos / "tool.git", {{"commands/c.md", "c"}}).has_value());
  // Ends at the port. The absolute path of a repository is appended directly and supplies the
  // slash between them.
  const std::string base = fmt::format("ssh://{}@127.0.0.1:{}", (*sshd)->user(), (*sshd)->port());

  StartedProgram program;
  ASSERT_TRUE(program.started()) << program.start_error().value_or("");
  const fs::path staging = program.data_dir() / "plugins/.staging";
  write_file(staging / "old/x");
  write_file(staging / "recent/x");
  const auto now = fs::file_time_type::clock::now();
  // 61 and 59 minutes lie on either side of an hour: the next clone removes "old" and keeps
  // "recent". The times are set after the files are written, because creating a file in a folder
  // renews that folder's time.
  fs::last_write_time(staging / "old", now - std::chrono::minutes(61));
  fs::last_write_time(staging / "recent", now - std::chrono::minutes(59));

  json preview = program.ok("plugin_preview", {{"source", base + (repos / "tool.git").string()}});
  const fs::path clone = preview["source"].get<std::string>();
  // The clone stays in the staging folder after the preview and becomes the returned source, so an
  // install can read it without a second download.
  EXPECT_EQ(clone.parent_path(), staging);
  const std::string id = clone.filename();
  EXPECT_EQ(id.size(), 16u);
  ASSERT_EQ(preview["plugins"].size(), 1u);
  EXPECT_EQ(preview["plugins"][0]["name"], id);  // no manifest: the clone folder's name
  EXPECT_EQ(preview["plugins"][0]["commands"], 1);
  EXPECT_EQ(folder_names(staging), (std::set<std::string>{id, "recent"}));

  // The message carries git's own output behind the program's prefix, with the final newline cut
  // off. The folder of the failed clone is removed, so the staging folder holds the same names as
  // before.
  const std::string missing = refusal(program, "plugin_preview", {{"source", base + (repos / "none.git").string()}});
  EXPECT_TRUE(missing.starts_with("не удалось скачать: Cloning into ")) << missing;
  EXPECT_NE(missing.find("does not appear to be a git repository"), std::string::npos) << missing;
  EXPECT_FALSE(missing.ends_with("\n")) << missing;
  EXPECT_EQ(folder_names(staging), (std::set<std::string>{id, "recent"}));

  TempDir no_git;
  // An empty folder as the whole PATH hides git. The program is already running, so this also
  // shows that git is looked for at the time of the clone.
  ScopedEnv bare_path("PATH", no_git.path().c_str());
  EXPECT_EQ(refusal(program, "plugin_preview", {{"source", base + (repos / "tool.git").string()}}),
            "git не установлен");
  EXPECT_EQ(folder_names(staging), (std::set<std::string>{id, "recent"}));
}

TEST(PluginGitSources, CatalogueEntriesOnGithubAreClonedOverHttps) {
  TempDir served;
  auto made = velmo::testing::make_bare_repository(
      served / "owner/repo.git", {{"sub/plugin.json", R"({"name": "far"})"}, {"sub/commands/x.md", "x"}, {"README.md", "r"}});
  ASSERT_TRUE(made.has_value()) << made.error();
  auto server = velmo::testing::HttpsGitServer::start(served.path());
  ASSERT_TRUE(server.has_value()) << server.error();
  const std::string host = fmt::format("127.0.0.1:{}", (*server)->port());
  // Replaces the GitHub host with the loopback server, port included, so "owner/repo" leads to the
  // repository under `served`. GIT_SSL_CAINFO below makes git accept that server's certificate.
  // Both are set before the program starts.
  ScopedEnv github("VELMO_GITHUB_HOST", host.c_str());
  ScopedEnv ca("GIT_SSL_CAINFO", (*server)->ca_file().c_str());

  TempDir market;
  write_file(market / ".claude-plugin/marketplace.json", json{{"plugins", {
      {{"name", "far"}, {"source", {{"source", "github"}, {"repo", "owner/repo"}, {"path", "sub"}}}},
      {{"name", "none"}, {"source", {{"source", "github"}, {"repo", "owner/repo"}, {"path", "nothing"}}}},
  }}}.dump());
  StartedProgram program;
  ASSERT_TRUE(program.started()) << program.start_error().value_or("");
  json preview = program.ok("plugin_preview", {{"source", market.path().string()}});
  // Both entries are offered although "nothing" does not exist in the repository: the preview does
  // not look into remote repositories, so the mistake shows up only at the install below.
  ASSERT_EQ(preview["plugins"].size(), 2u);
  EXPECT_EQ(preview["plugins"][0]["remote"], host + "/owner/repo/sub");

  const std::string source = market.path().string();
  // The path goes back exactly as the preview gave it; it holds the address and the subfolder to
  // clone.
  json installed = program.ok("plugin_install", {{"source", source}, {"path", preview["plugins"][0]["path"]}});
  EXPECT_EQ(installed["name"], "far");
  EXPECT_EQ(installed["commands"], 1);
  EXPECT_EQ(read_file(program.data_dir() / "plugins/far/commands/x.md"), "x");
  // README.md lies at the root of the repository, outside "sub", so it must not reach the
  // installed plugin.
  EXPECT_FALSE(fs::exists(program.data_dir() / "plugins/far/README.md"));

  EXPECT_EQ(refusal(program, "plugin_install", {{"source", source}, {"path", preview["plugins"][1]["path"]}}),
            "в " + host + "/owner/repo/nothing нет плагина");
}

TEST(PluginGitSources, ACloneThatGetsNoAnswerEndsAtItsLimitWithEverythingItStarted) {
  // Accepts connections (the kernel does) and never says a word.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind picks a free one. getsockname then writes the chosen port back
  // into `address`, in network byte order, hence the ntohs below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  // git on PATH notes its process group, then becomes the real git.
  TempDir bin;
  // Field 5 of /proc/<pid>/stat is the process group, and $$ is the script's own pid. exec keeps
  // both pid and group, so the noted number also holds for the real git and for children that stay
  // in its group.
  write_file(bin / "git", fmt::format("#!/bin/sh\ncut -d' ' -f5 /proc/$$/stat > {}\nexec /usr/bin/git \"$@\"\n",
                                      (bin / "group").string()));
  ::chmod((bin / "git").c_str(), 0755);
  ScopedEnv path("PATH", path_with(bin.path()).c_str());

  TempDir data;
  // Calls the clone function directly so that the limit can be two seconds; the error text below
  // repeats that number.
  auto clone = git_clone_plugin(data.path(), fmt::format("https://127.0.0.1:{}/x.git", ntohs(address.sin_port)), "",
                                {.clone_limit = std::chrono::seconds(2)});
  ::close(listener);
  ASSERT_FALSE(clone.has_value());
  EXPECT_EQ(clone.error(), "не удалось скачать: git не ответил за 2 с");
  // A clone cut off by the limit leaves no folder behind either.
  EXPECT_EQ(folder_names(data / "plugins/.staging"), std::set<std::string>{});

  const pid_t group = std::stoi(read_file(bin / "group"));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Killed processes may take a moment to disappear, so the group is polled every 20 ms for up to
  // 30 s. The check after the loop prints the pids still alive.
  while (!velmo::testing::live_group_members(group).empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(velmo::testing::live_group_members(group), std::vector<pid_t>{});
}

TEST(PluginGitSources, PlainHttpOnlyFromThisMachine) {
  TempDir served;
  ASSERT_TRUE(velmo::testing::make_bare_repository(served / "repo.git", {{"agents/a.md", "a"}}).has_value());
  auto server = velmo::testing::HttpsGitServer::start(served.path(), velmo::testing::HttpMode::plain);
  ASSERT_TRUE(server.has_value()) << server.error();
  StartedProgram program;
  ASSERT_TRUE(program.started()) << program.start_error().value_or("");
  const std::string address = fmt::format("http://127.0.0.1:{}/repo.git", (*server)->port());
  json preview = program.ok("plugin_preview", {{"source", address}});
  ASSERT_EQ(preview["plugins"].size(), 1u);
  EXPECT_EQ(preview["plugins"][0]["agents"], 1);
}

}  // namespace
}  // namespace plugin_git_test
