// The README's run command on a machine without a display: scripts/run-velmo starts the program
// in a private session of its own (Xvfb, a session bus, a throwaway keyring, a temporary HOME and
// VELMO_HOME), the program stays up until it is ended, and the ending takes the session with it.
#include "runtime/process.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the child's standard error until `needle` has appeared or the time is up.
bool read_until(rt::Child& child, std::string& text, std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (text.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{child.stderr_pipe().get(), POLLIN, 0};
    if (::poll(&entry, 1, int(left.count())) <= 0) return false;
    char buffer[4096];
    ssize_t got = ::read(entry.fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    text.append(buffer, std::size_t(got));
  }
  return true;
}

TEST(RunCommand, WithoutADisplayTheProgramRunsInAPrivateSessionUntilItIsEnded) {
  auto started = rt::spawn_process({.argv = {(velmo::testing::source_dir() / "scripts/run-velmo").string(),
                                             (velmo::testing::build_dir() / "velmo").string()},
                                    .env_remove = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"},
                                    .stderr_mode = rt::Stdio::pipe});
  ASSERT_TRUE(started) << started.error();
  rt::Child& script = *started;
  // However the test ends, the script is ended the way a user ends it, so that it ends its helpers.
  struct EndScript {
    rt::Child& child;
    ~EndScript() {
      child.kill_group(SIGTERM);
      (void)child.wait({}, 20s);
    }
  } end_script{script};

  std::string text;
  ASSERT_TRUE(read_until(script, text, "Velmo runs on display", 60s)) << text;
  EXPECT_NE(text.find("there is no display here"), std::string::npos) << text;
  auto at = text.find("VELMO_HOME in ");
  ASSERT_NE(at, std::string::npos) << text;
  auto end = text.find(".\n", at);
  fs::path root = text.substr(at + 14, end - at - 14);
  EXPECT_TRUE(root.string().starts_with(fs::temp_directory_path().string())) << root;

  // Past the main window's 5-second reveal, the program still runs and uses the private folder.
  EXPECT_FALSE(script.wait({}, 8s).finished()) << text;
  EXPECT_TRUE(fs::exists(root / "velmo" / "automations.json"));

  ASSERT_TRUE(script.kill_group(SIGTERM));
  auto ended = script.wait({}, 20s);
  EXPECT_TRUE(ended.finished());
  read_until(script, text, "folder is removed", 5s);
  EXPECT_FALSE(fs::exists(root)) << "the private session's folder is removed";
}

}  // namespace
