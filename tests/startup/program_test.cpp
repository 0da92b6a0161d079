// The built program and the velmo-call driver, run as child processes: the fatal failures of the
// start and the relaunch marker as the program itself consumes it.
#include "runtime/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

fs::path built(std::string_view relative) { return velmo::testing::build_dir() / relative; }

// Runs the program without a display (and without the test's session bus), with `env` on top.
Ran run(std::vector<std::string> argv, std::map<std::string, std::string> env, std::optional<fs::path> cwd = {},
        std::string input = {}) {
  rt::ProcessOptions options{.argv = std::move(argv),
                             .env = std::move(env),
                             .env_remove = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "VELMO_SITE_URL"},
                             .cwd = std::move(cwd),
                             .stdin_mode = rt::Stdio::pipe,
                             .stdout_mode = rt::Stdio::pipe,
                             .stderr_mode = rt::Stdio::pipe};
  auto collected = rt::run_collect(options, {}, {.time_limit = std::chrono::seconds(60), .input = input});
  Ran ran;
  if (!collected) {
    ADD_FAILURE() << collected.error();
    return ran;
  }
  EXPECT_TRUE(collected->status.finished()) << "the program did not end in time";
  ran.code = collected->status.code;
  ran.out = collected->out;
  ran.err = collected->err;
  return ran;
}

std::map<std::string, std::string> private_home(const TempDir& dir) {
  return {{"HOME", (dir / "home").string()},
          {"VELMO_HOME", (dir / "velmo").string()},
          {"XDG_DATA_HOME", (dir / "data").string()},
          {"XDG_CONFIG_HOME", (dir / "config").string()},
          {"XDG_RUNTIME_DIR", dir.path().string()}};
}

TEST(Program, ASiteAddressThatDoesNotParseEndsTheStart) {
  TempDir dir;
  auto env = private_home(dir);
  env["VELMO_SITE_URL"] = "velmo app";
  Ran ran = run({built("velmo").string()}, env);
  EXPECT_EQ(ran.code, 101);
  EXPECT_TRUE(ran.err.starts_with("адрес сайта: ")) << ran.err;
}

TEST(Program, WithoutADisplayTheStartEndsThroughTheFatalPath) {
  TempDir dir;
  Ran ran = run({built("velmo").string(), "--hidden"}, private_home(dir));
  EXPECT_EQ(ran.code, 101);
  EXPECT_TRUE(ran.err.starts_with("запуск приложения: ")) << ran.err;
}

void set_age(const fs::path& path, std::chrono::seconds age) {
  struct timeval times[2];
  times[0] = times[1] = {static_cast<time_t>(::time(nullptr) - age.count()), 0};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(Program, TheRelaunchMarkerIsConsumedBeforeTheDesktopIsNeeded) {
  struct Case {
    std::string name;
    std::string content;
    std::chrono::seconds age;
  };
  std::vector<Case> cases{{"fresh", R"({"hidden":true,"version":"0.1.40"})", std::chrono::seconds(5)},
                          {"stale", R"({"hidden":true})", std::chrono::seconds(900)},
                          {"not JSON", "{", std::chrono::seconds(5)}};
  for (const Case& c : cases) {
    TempDir dir;
    fs::create_directories(dir / "velmo");
    fs::path marker = dir / "velmo" / ".relaunch.json";
    write_file(marker, c.content);
    set_age(marker, c.age);
    Ran ran = run({built("velmo").string()}, private_home(dir));
    EXPECT_EQ(ran.code, 101) << c.name;
    EXPECT_FALSE(fs::exists(marker)) << c.name;
  }
}

TEST(Program, WithoutVelmoHomeAndHomeNoMarkerIsLookedFor) {
  TempDir dir;
  fs::create_directories(dir / ".velmo");
  write_file(dir / ".velmo" / ".relaunch.json", "{}");
  write_file(dir / ".relaunch.json", "{}");
  auto env = private_home(dir);
  env.erase("VELMO_HOME");
  env["HOME"] = "";
  Ran ran = run({built("velmo").string()}, env, dir.path());
  EXPECT_EQ(ran.code, 101);
  EXPECT_TRUE(fs::exists(dir / ".velmo" / ".relaunch.json"));
  EXPECT_TRUE(fs::exists(dir / ".relaunch.json"));
}

// The set-up's fallback to the temporary folder: a fresh private folder of its own, whatever
// someone put at ".velmo" there; the driver runs the program's own set-up, which ends the process
// when no such folder can be made.
TEST(Program, TheTemporaryDataFolderIsFreshAndOneThatCannotBeMadeEndsTheStart) {
  TempDir dir;
  fs::path temp = dir / "tmp";
  fs::create_directories(temp / ".velmo");
  ::chmod(temp.c_str(), 0755);
  ::chmod((temp / ".velmo").c_str(), 0755);

  // A relative VELMO_HOME while the current folder is gone gives no data directory.
  fs::path gone = dir / "gone";
  fs::create_directory(gone);
  auto env = private_home(dir);
  env["VELMO_HOME"] = "relative";
  env["TMPDIR"] = temp.string();
  std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && rmdir \"$0\" && exec \"$1\"", gone.string(),
                                   built("tools/velmo-call/velmo-call").string()};
  Ran ran = run(argv, env);
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_TRUE(fs::is_empty(temp / ".velmo"));
  int made = 0;
  for (const auto& entry : fs::directory_iterator(temp))
    made += entry.path().filename().string().starts_with(".velmo-") ? 1 : 0;
  EXPECT_EQ(made, 1);

  // Neither VELMO_HOME nor HOME, for a user whom the user database does not know either, and a
  // temporary folder that user may not write to.
  if (::geteuid() != 0) GTEST_SKIP() << "running as a user without a home folder needs root";
  ::chmod(dir.path().c_str(), 0755);
  env = {{"TMPDIR", temp.string()}, {"XDG_RUNTIME_DIR", temp.string()}};
  argv = {"/usr/bin/setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", "--", "/usr/bin/env", "-u", "HOME",
          "-u", "VELMO_HOME", built("tools/velmo-call/velmo-call").string()};
  ran = run(argv, env, temp);
  EXPECT_EQ(ran.code, 101) << ran.err;
  EXPECT_TRUE(ran.out.empty()) << ran.out;
  // (GLib, under the HTTP clients, may warn first about the user it does not know.)
  std::string refused = "папка данных: временная папка данных " + (temp / ".velmo").string() + ": Permission denied\n";
  EXPECT_TRUE(ran.err.ends_with(refused)) << ran.err;
}

// A VELMO_HOME that others could have filled, or that belongs to another user, ends the start
// before anything in it is read, as the temporary fallback does.
TEST(Program, ADataFolderOthersCouldWriteToEndsTheStart) {
  TempDir dir;
  fs::path data = dir / "velmo";
  fs::create_directories(data);
  ::chmod(data.c_str(), 0777);
  write_file(data / "automations.json", "[]");
  Ran ran = run({built("tools/velmo-call/velmo-call").string()}, private_home(dir));
  EXPECT_EQ(ran.code, 101) << ran.err;
  EXPECT_EQ(ran.err, "папка данных: " + data.string() + ": права 0777: писать в неё могут другие пользователи\n");
  EXPECT_TRUE(ran.out.empty()) << ran.out;
  EXPECT_EQ(read_file(data / "automations.json"), "[]") << "nothing in it is read or rewritten";

  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  ::chmod(data.c_str(), 0700);
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  ran = run({built("tools/velmo-call/velmo-call").string()}, private_home(dir));
  EXPECT_EQ(ran.code, 101) << ran.err;
  EXPECT_TRUE(ran.err.ends_with("папка данных: " + data.string() + ": владелец — другой пользователь (uid 65534)\n"))
      << ran.err;
}

}  // namespace
}  // namespace velmo
