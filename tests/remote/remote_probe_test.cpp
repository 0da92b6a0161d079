// The probe of a remote folder through the stand-ins for the docker and wsl clients
// (tests/support/remote), which run its script with the local sh.
#include "remote/remote_probe.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace velmo {
namespace remote_probe_test {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Builds the path from the source folder, so the scripts are used where they lie in the tree and
// not copied.
std::string support_program(const std::string& name) {
  return (testing::source_dir() / "tests/support/remote" / name).string();
}

Ssh fake_clients() {
  return {.ssh_program = support_program("recording-ssh"),
          .docker_program = support_program("fake-docker"),
          .wsl_program = support_program("fake-wsl")};
}

const RemoteTarget kContainer{.name = "web", .kind = RemoteKind::docker};
// Has a user, unlike kContainer, so the messages below must say dev@Ubuntu here and plain web
// there.
const RemoteTarget kDistro{.name = "Ubuntu", .user = "dev", .kind = RemoteKind::wsl};

TEST(RemoteProbe, FoldersOnContainersAndDistributions) {
  TempDir project;
  fs::create_directories(project / "a b");
  // Normalised first, because the resolved path is compared as an exact string and a stray slash
  // in the temp path would fail it.
  const std::string root = normalize_remote_path(project.path().string());
  struct Case {
    RemoteTarget target;
    std::string path;
    Result<std::string> resolved;
  };
  // In the first row ".." leaves "a b" and enters it again, so the answer holds "a b" once and no
  // trailing slash. The x'y row needs the quote to come through the target's shell and into the
  // message intact.
  const std::vector<Case> cases{
      {kContainer, root + "/a b/../a b/", root + "/a b"},
      {kDistro, root, root},
      {kContainer, "/nope", fail("контейнер web: нет папки /nope")},
      {kDistro, root + "/x'y", fail(fmt::format("WSL dev@Ubuntu: нет папки {}/x'y", root))},
      // Folders, not options of cd ("-P" alone would go home).
      {kContainer, "-P", fail("контейнер web: нет папки -P")},
      {kContainer, "-", fail("контейнер web: нет папки -")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto check = probe_remote_place(fake_clients(), c.target, c.path);
    if (!c.resolved) {
      // A probe that wrongly succeeds has no error to read, so its JSON is compared instead and
      // shows up in the failure text.
      EXPECT_EQ(check ? nlohmann::json(*check).dump() : check.error(), c.resolved.error());
      continue;
    }
    ASSERT_TRUE(check) << check.error();
    EXPECT_EQ(check->path, *c.resolved);
    // Home and system depend on the machine that runs the script, so only their presence is
    // checked.
    EXPECT_FALSE(check->home.empty());
    EXPECT_FALSE(check->system.empty());
  }
}

TEST(RemoteProbe, ClientFailuresAndOddAnswers) {
  TempDir dir;
  // A "container" whose shell answers one line, whatever it is asked.
  testing::write_file(dir / "odd-docker", "#!/bin/sh\necho hello\necho oops >&2\n");
  ::chmod((dir / "odd-docker").c_str(), 0755);
  Ssh odd = fake_clients();
  odd.docker_program = (dir / "odd-docker").string();
  auto odd_check = probe_remote_place(odd, kContainer, "~");
  ASSERT_FALSE(odd_check);
  // Both streams are in the message, standard output first, without the newline after oops.
  EXPECT_EQ(odd_check.error(), "контейнер web ответил непонятно: hello\noops");

  // Set after the first probe, so only the second one runs with it.
  ScopedEnv down("VELMO_FAKE_DOCKER", "daemon-down");
  auto down_check = probe_remote_place(fake_clients(), kContainer, "~");
  ASSERT_FALSE(down_check);
  EXPECT_EQ(down_check.error(), "Docker не запущен — откройте Docker Desktop (или OrbStack) и повторите");
}

TEST(RemoteProbe, CheckAsJson) {
  // git and rg differ, so a mix-up of the two fields would fail the comparison.
  RemoteCheck check{.path = "/srv/app", .home = "/root", .system = "Linux 6.1", .git = true, .rg = false};
  EXPECT_EQ(nlohmann::json(check),
            nlohmann::json::parse(R"({"path":"/srv/app","home":"/root","system":"Linux 6.1","git":true,"rg":false})"));
}

}  // namespace remote_probe_test
}  // namespace velmo
