// The probe of a remote folder over a real ssh client and server on 127.0.0.1.
#include "remote/remote_probe.hpp"

#include "support/loopback_sshd.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdlib>

namespace velmo {
namespace remote_probe_ssh_test {

namespace fs = std::filesystem;
using testing::LoopbackSshd;
using testing::TempDir;

Ssh plain_client() { return {.ssh_program = testing::test_ssh_program().string()}; }

// Normalised so that it can equal the path the probe reports; an unset HOME gives an empty string.
std::string home_dir() {
  const char* home = std::getenv("HOME");
  return home ? normalize_remote_path(home) : "";
}

// A folder whose `uname` prints a system of its own, first on the sessions' PATH.
void write_stand_in_uname(const fs::path& dir) {
  // A fixed answer lets the test compare the system exactly, whatever machine it runs on.
  testing::write_file(dir / "uname", "#!/bin/sh\necho 'Stand-in 1.0'\n");
  ::chmod((dir / "uname").c_str(), 0755);
}

TEST(RemoteProbeSsh, ResolvesFoldersAndNamesTheMissingOne) {
  // Declared before the server, so the folder is removed only after the server object is gone; the
  // script has to be in it before sessions look for uname.
  TempDir stand_ins;
  write_stand_in_uname(stand_ins.path());
  auto sshd = LoopbackSshd::start(testing::LoginStartFiles::skipped, {LoopbackSshd::stand_ins_first(stand_ins.path())});
  ASSERT_TRUE(sshd) << sshd.error();
  TempDir project;
  fs::create_directories(project / "it's a dir" / "sub");
  const std::string root = normalize_remote_path(project.path().string());
  const RemoteTarget target = (*sshd)->target();
  const std::string target_text = remote_target_text(target);

  struct Case {
    std::string path;
    Result<std::string> resolved;
  };
  // The quote and the blanks in "it's a dir" must survive both the ssh command line and the remote
  // shell. The ".." and the doubled slash must be resolved away, while the message for a missing
  // folder repeats the path as it was asked.
  const std::vector<Case> cases{
      {"~", home_dir()},
      {root + "/it's a dir/sub/..", root + "/it's a dir"},
      {root + "//it's a dir/", root + "/it's a dir"},
      {"/nope", fail(fmt::format("сервер {}: нет папки /nope", target_text))},
      {root + "/missing dir", fail(fmt::format("сервер {}: нет папки {}/missing dir", target_text, root))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto check = probe_remote_place(plain_client(), target, c.path);
    if (!c.resolved) {
      // On an unexpected success the check's JSON stands in for the error, so the failure shows
      // what was found.
      EXPECT_EQ(check ? nlohmann::json(*check).dump() : check.error(), c.resolved.error());
      continue;
    }
    ASSERT_TRUE(check) << check.error();
    // Compares the whole struct, so git and rg must both be found in the session as well.
    EXPECT_EQ(*check, (RemoteCheck{.path = *c.resolved, .home = home_dir(), .system = "Stand-in 1.0",
                                   .git = true, .rg = true}));
  }
}

TEST(RemoteProbeSsh, AServerThatIsNotThereGivesTheClientsMessage) {
  auto sshd = LoopbackSshd::start();
  ASSERT_TRUE(sshd) << sshd.error();
  RemoteTarget nobody = (*sshd)->target();
  // The server keeps its own port, so the client knocks where nobody listens.
  nobody.port = static_cast<std::uint16_t>(testing::free_port());
  auto check = probe_remote_place(plain_client(), nobody, "~");
  ASSERT_FALSE(check);
  // Only the beginning is fixed, because the rest is the ssh client's own wording.
  EXPECT_TRUE(check.error().starts_with("нет связи с сервером")) << check.error();
}

}  // namespace remote_probe_ssh_test
}  // namespace velmo
