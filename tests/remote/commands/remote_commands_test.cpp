// remote_check and ssh_hosts as the interface calls them, through the velmo-call driver: the
// program's own set-up with the test's ssh wrapper first on its PATH, a loopback sshd as the
// server and a fixture home folder.
#include "remote/remote_target.hpp"
#include "runtime/process.hpp"
#include "support/loopback_sshd.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>

namespace velmo {
namespace remote_commands_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LoopbackSshd;
using testing::TempDir;

// The calls' answers by id ("ok" and "value" or "error").
using Answers = std::map<std::string, json>;

// Gives each test its own temporary folder tree, and every call() starts a fresh velmo-call
// process over it. dir has to be declared before home, because home's initializer reads it.
// Neither home nor the data folder is created here; a test writes what it needs into them first.
struct Driver {
  TempDir dir;
  fs::path home = dir / "home";

  fs::path data_dir() const { return dir / "velmo"; }

  // Makes each call (name and arguments) with velmo-call, the answer keyed by the call's index;
  // the variables of `env_remove` are not set at all.
  Answers call(const std::vector<std::pair<std::string, json>>& calls, std::vector<std::string> env_remove = {}) {
    // One JSON object per line goes to the driver's standard input. The id is the index as text,
    // so the third call is read back as answers["2"].
    std::string input;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      input += json{{"cmd", calls[i].first}, {"args", calls[i].second}, {"id", std::to_string(i)}}.dump() + "\n";
    }
    const char* path = std::getenv("PATH");
    env_remove.insert(env_remove.end(), {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY"});
    rt::ProcessOptions options{
        .argv = {(testing::build_dir() / "tools/velmo-call/velmo-call").string()},
        .env = {{"HOME", home.string()},
                {"VELMO_HOME", data_dir().string()},
                {"XDG_DATA_HOME", (dir / "data").string()},
                {"PATH", testing::test_ssh_program().parent_path().string() + ":" + (path ? path : "/usr/bin:/bin")}},
        .env_remove = env_remove,
        .stdout_mode = rt::Stdio::pipe,
        .stderr_mode = rt::Stdio::pipe};
    // A test may remove HOME, which the overrides above also set. Dropping the name from them
    // leaves it only in the removal list, so the two lists cannot disagree about it.
    for (const std::string& name : env_remove) options.env.erase(name);
    auto ran = rt::run_collect(options, {}, {.time_limit = std::chrono::seconds(120), .input = input});
    Answers answers;
    // ASSERT macros need a function returning void, so a run that could not be made is recorded
    // with ADD_FAILURE and gives an empty map.
    if (!ran) {
      ADD_FAILURE() << ran.error();
      return answers;
    }
    EXPECT_TRUE(ran->status.success()) << ran->err;
    std::istringstream out(ran->out);
    for (std::string line; std::getline(out, line);) {
      json value = json::parse(line, nullptr, false);
      if (value.value("kind", "") != "answer") continue;
      // Only the compared keys are kept. A whole answer can then be matched against refused() or a
      // literal without its id and kind getting in the way.
      json outcome = value.value("ok", false) ? json{{"ok", true}, {"value", value["value"]}}
                                              : json{{"ok", false}, {"error", value["error"]}};
      answers[value["id"].get<std::string>()] = outcome;
    }
    EXPECT_EQ(answers.size(), calls.size()) << ran->out << ran->err;
    return answers;
  }
};

json refused(const std::string& message) { return json{{"ok", false}, {"error", message}}; }

// The home comes from the password database, not from HOME: the driver's HOME is the fixture
// folder, while a path left empty is resolved on the server, in the home of the account that logs
// in.
std::string login_home() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry ? normalize_remote_path(entry->pw_dir) : "";
}

TEST(RemoteCommands, RemoteCheckProbesTheFolderAndRefusesBadTargets) {
  Driver driver;
  auto sshd = LoopbackSshd::start();
  ASSERT_TRUE(sshd) << sshd.error();
  (*sshd)->end_masters_with_server(driver.data_dir() / "ssh");
  const std::string target = remote_target_text((*sshd)->target());
  fs::create_directories(driver.dir / "proj");
  const std::string project = normalize_remote_path((driver.dir / "proj").string());

  // All six go through one process. The second path has blanks around it and a detour: "
  // /t/proj/../proj/ " must come back as /t/proj. The last three are malformed for their kind;
  // 99999, for one, is above 65535, the highest port.
  const std::vector<std::pair<std::string, json>> calls{
      {"remote_check", {{"target", target}, {"path", ""}}},
      {"remote_check", {{"kind", "ssh"}, {"target", target}, {"path", "  " + project + "/../proj/ "}}},
      {"remote_check", {{"target", target}, {"path", "/nope"}}},
      {"remote_check", {{"kind", "docker"}, {"target", "user@"}, {"path", ""}}},
      {"remote_check", {{"kind", "wsl"}, {"target", "-x"}, {"path", ""}}},
      {"remote_check", {{"target", "host:99999"}, {"path", ""}}},
  };
  Answers answers = driver.call(calls);
  // Stops the test here, since the reads below index into the answers and need each of them to be
  // present.
  ASSERT_EQ(answers.size(), calls.size());

  const json& home = answers["0"];
  ASSERT_EQ(home["ok"], true) << home.dump();
  EXPECT_EQ(home["value"]["url"], fmt::format("ssh://{}{}", target, login_home()));
  const json& probe = home["value"]["probe"];
  EXPECT_EQ(probe["path"], login_home());
  EXPECT_EQ(probe["home"], login_home());
  EXPECT_TRUE(probe["system"].get<std::string>().starts_with("Linux ")) << probe.dump();
  EXPECT_EQ(probe["git"], true);
  EXPECT_EQ(probe["rg"], true);

  ASSERT_EQ(answers["1"]["ok"], true) << answers["1"].dump();
  EXPECT_EQ(answers["1"]["value"]["url"], fmt::format("ssh://{}{}", target, project));
  EXPECT_EQ(answers["1"]["value"]["probe"]["path"], project);

  EXPECT_EQ(answers["2"], refused(fmt::format("сервер {}: нет папки /nope", target)));
  EXPECT_EQ(answers["3"], refused("«user@» — не имя контейнера: пишите как в docker ps — web или user@web"));
  EXPECT_EQ(answers["4"], refused("«-x» — не имя дистрибутива: пишите как в wsl -l — Ubuntu или user@Ubuntu"));
  EXPECT_EQ(answers["5"],
            refused("«host:99999» — не адрес сервера: пишите как в ssh — host, user@host или user@host:2222"));
}

// Keywords match in any case and with "=" as separator, the pattern "*" is left out, and the
// second "a" adds nothing, which leaves a, b, c in order of first appearance. With neither home
// variable set, the answer is still a success, with an empty list.
TEST(RemoteCommands, SshHostsFromTheHomeFoldersConfiguration) {
  Driver driver;
  testing::write_file(driver.home / ".ssh/config", "Host a b\nhost *\nHOST=c\nHost a\n");
  EXPECT_EQ(driver.call({{"ssh_hosts", json::object()}})["0"], (json{{"ok", true}, {"value", {"a", "b", "c"}}}));

  Driver homeless;
  testing::write_file(homeless.home / ".ssh/config", "Host a\n");
  EXPECT_EQ(homeless.call({{"ssh_hosts", json::object()}}, {"HOME", "USERPROFILE"})["0"],
            (json{{"ok", true}, {"value", json::array()}}));
}

}  // namespace remote_commands_test
}  // namespace velmo
