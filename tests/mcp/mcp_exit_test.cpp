// The program's end with MCP servers running: velmo-call, driven line by line, lists two servers
// until they are connected and a third whose connect never ends (its initialize unanswered, a
// request limit of an hour); when its input ends the program ends, and no process of the
// servers' groups is left. The servers do not end on their own when their input closes.
#include "runtime/process.hpp"
#include "runtime/unique_fd.hpp"
#include "runtime/wait.hpp"

#include "support/fake_mcp_servers.hpp"
#include "support/process_group.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <thread>

#include <unistd.h>

namespace mcp_exit_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using velmo::testing::FakeMcpServers;

constexpr auto kHangGuard = 60s;

// velmo-call with its input and output as pipes.
class Driver {
 public:
  explicit Driver(const velmo::testing::TempDir& home) {
    rt::ProcessOptions options{
        .argv = {(velmo::testing::build_dir() / "tools/velmo-call/velmo-call").string()},
        .env = {{"HOME", home.path().string()},
                {"VELMO_HOME", (home / "velmo").string()},
                {"XDG_DATA_HOME", (home / "data").string()}},
        .env_remove = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY"},
        .stdin_mode = rt::Stdio::pipe,
        .stdout_mode = rt::Stdio::pipe,
        .stderr_mode = rt::Stdio::null};
    auto child = rt::spawn_process(options);
    if (!child) {
      ADD_FAILURE() << child.error();
      return;
    }
    m_in = std::move(child->stdin_pipe());
    m_out = std::move(child->stdout_pipe());
    m_child.emplace(std::move(*child));
  }

  // Makes one call and gives its answer's value.
  json call(const std::string& command, const json& args = json::object()) {
    const int id = ++m_id;
    const std::string line = json{{"cmd", command}, {"args", args}, {"id", id}}.dump() + "\n";
    EXPECT_EQ(::write(m_in.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    for (;;) {
      auto text = next_line();
      if (!text) return nullptr;
      json message = json::parse(*text, nullptr, false);
      if (message.value("kind", "") == "answer" && message["id"] == id) {
        EXPECT_TRUE(message["ok"].get<bool>()) << message;
        return message["value"];
      }
    }
  }

  // Ends the input and waits for the program's end.
  rt::ExitStatus end() {
    m_in.reset();
    return m_child->wait({}, kHangGuard);
  }

  // Ends the program with SIGKILL, which it cannot catch.
  rt::ExitStatus kill() {
    m_child->kill_group(SIGKILL);
    return m_child->wait({}, kHangGuard);
  }

 private:
  std::optional<std::string> next_line() {
    const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    for (;;) {
      if (auto end = m_buffer.find('\n'); end != std::string::npos) {
        std::string line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        return line;
      }
      if (rt::wait_fd(m_out.get(), POLLIN, {}, rt::time_left(give_up)) != rt::WaitResult::ready) break;
      char chunk[4096];
      const ssize_t got = ::read(m_out.get(), chunk, sizeof chunk);
      if (got <= 0) break;
      m_buffer.append(chunk, static_cast<std::size_t>(got));
    }
    ADD_FAILURE() << "velmo-call gave no line";
    return std::nullopt;
  }

  std::optional<rt::Child> m_child;
  rt::UniqueFd m_in, m_out;
  std::string m_buffer;
  int m_id = 0;
};

std::string state_of(const json& rows, const std::string& name) {
  for (const json& row : rows)
    if (row["name"] == name) return row["state"];
  return "";
}

TEST(McpExit, VelmoCallsEndKillsEveryServersGroup) {
  FakeMcpServers fakes;
  velmo::testing::TempDir home;
  const json lingering = {{"linger", true}, {"grandchild", true}};
  json stuck = lingering;
  stuck["initialize"] = "silent";
  const json servers = {{"a", fakes.entry("a", lingering)},
                        {"b", fakes.entry("b", lingering)},
                        {"stuck", fakes.entry("stuck", stuck, 3600000)}};
  velmo::testing::write_file(home / "velmo/mcp.json", json{{"mcpServers", servers}}.dump());

  Driver driver(home);
  const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
  json rows;
  for (;;) {
    rows = driver.call("mcp_list");
    if (state_of(rows, "a") == "connected" && state_of(rows, "b") == "connected" &&
        state_of(rows, "stuck") == "connecting")
      break;
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << rows;
    std::this_thread::sleep_for(50ms);
  }
  const std::vector<pid_t> groups = {fakes.pid("a"), fakes.pid("b"), fakes.pid("stuck")};

  const rt::ExitStatus ended = driver.end();
  ASSERT_TRUE(ended.finished()) << "velmo-call did not end";
  EXPECT_TRUE(ended.success()) << ended.code;
  for (pid_t group : groups) EXPECT_TRUE(velmo::testing::wait_group_gone(group, kHangGuard)) << group;
}

// A SIGKILL leaves the program no time to end anything: the keeper of each stdio server ends it,
// with what it started, though the server ignores the end of its input.
TEST(McpExit, ServersEndAfterASigkillOfTheProgram) {
  FakeMcpServers fakes;
  velmo::testing::TempDir home;
  const json servers = {{"a", fakes.entry("a", {{"linger", true}, {"grandchild", true}})}};
  velmo::testing::write_file(home / "velmo/mcp.json", json{{"mcpServers", servers}}.dump());

  Driver driver(home);
  const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
  json rows;
  while (state_of(rows = driver.call("mcp_list"), "a") != "connected") {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << rows;
    std::this_thread::sleep_for(50ms);
  }
  const pid_t group = fakes.pid("a");
  ASSERT_GE(velmo::testing::live_group_members(group).size(), 2u) << "the server and its grandchild";

  ASSERT_TRUE(driver.kill().finished()) << "velmo-call did not end";
  EXPECT_TRUE(velmo::testing::wait_group_gone(group, kHangGuard)) << group;
}

}  // namespace
}  // namespace mcp_exit_test
