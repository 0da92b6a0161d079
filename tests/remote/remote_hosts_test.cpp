// The host lists: the ssh configuration's Host lines, and the wsl and docker clients' lists
// through the stand-ins (tests/support/remote) and the real Docker client without a daemon.
#include "remote/remote_hosts.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace velmo {
namespace remote_hosts_test {

using testing::ScopedEnv;
using testing::TempDir;
using Names = std::vector<std::string>;

std::string support_program(const std::string& name) {
  return (testing::source_dir() / "tests/support/remote" / name).string();
}

Ssh fake_clients() {
  return {.docker_program = support_program("fake-docker"), .wsl_program = support_program("fake-wsl")};
}

// The first "docker" on PATH, or empty.
std::string docker_on_path() {
  // Splits PATH at colons and skips empty entries, so the current folder is not searched. An unset
  // PATH reads as an empty one and finds nothing.
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/docker";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// HostName must not pass for Host, and comments and Match lines give nothing. Names with *, ? or !
// are patterns rather than hosts, so "*.corp !bad gw? prod" leaves only prod. Tabs, repeated
// blanks and \r all separate.
TEST(RemoteHosts, HostLinesOfAnSshConfiguration) {
  struct Case {
    std::string config;
    Names hosts;
  };
  const std::vector<Case> cases{
      {"Host a b\nhost *\nHOST=c\nHost a\n", {"a", "b", "c"}},
      {"  Host\tweb  db \r\n  HostName 10.0.0.1\n# Host commented\nMatch host x\n", {"web", "db"}},
      {"Host *.corp !bad gw? prod\nHost=\nHost\n", {"prod"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(ssh_config_hosts(c.config), c.hosts);
  }
}

TEST(RemoteHosts, ListsOfTheClients) {
  // "Debian 12" shows that names are split by line and not at blanks, and "Альт" that text beyond
  // ASCII is decoded.
  EXPECT_EQ(wsl_distros(fake_clients()), (Names{"Ubuntu", "Debian 12", "Альт"}));
  EXPECT_EQ(docker_containers(fake_clients()), (Names{"web", "db-1"}));

  TempDir dir;
  // Both paths lie in a new, empty folder, so neither client can start. Like every failure below,
  // that gives an empty list and not an error.
  Ssh missing{.docker_program = (dir / "docker").string(), .wsl_program = (dir / "wsl").string()};
  EXPECT_EQ(wsl_distros(missing), Names{});
  EXPECT_EQ(docker_containers(missing), Names{});
  {
    ScopedEnv down("VELMO_FAKE_DOCKER", "daemon-down");
    EXPECT_EQ(docker_containers(fake_clients()), Names{});
  }
  ScopedEnv absent("VELMO_FAKE_WSL", "not-installed");
  EXPECT_EQ(wsl_distros(fake_clients()), Names{});
}

// No time limit is passed here, so the test ends only because the list functions limit their
// clients themselves.
TEST(RemoteHosts, ClientsThatNeverAnswerGiveEmptyLists) {
  ScopedEnv docker("VELMO_FAKE_DOCKER", "hang");
  ScopedEnv wsl("VELMO_FAKE_WSL", "hang");
  EXPECT_EQ(docker_containers(fake_clients()), Names{});
  EXPECT_EQ(wsl_distros(fake_clients()), Names{});
}

TEST(RemoteHosts, TheRealDockerClientWithoutADaemon) {
  std::string docker = docker_on_path();
  if (docker.empty()) GTEST_SKIP() << "no docker client on PATH";
  TempDir dir;
  // Points the client at a socket that nobody created, so the result is the same on a machine
  // where a daemon is running.
  ScopedEnv host("DOCKER_HOST", ("unix://" + (dir / "nobody.sock").string()).c_str());
  EXPECT_EQ(docker_containers({.docker_program = docker}), Names{});
}

}  // namespace remote_hosts_test
}  // namespace velmo
