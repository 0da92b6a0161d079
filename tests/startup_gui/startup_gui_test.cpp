// The program's start on the real desktop, each case inside its own GUI session (Xvfb, private
// buses, a window manager, a notification daemon, a temporary HOME and VELMO_HOME): when the main
// window appears, the launch deep link, the quick window's shortcut, closing the main window, a
// second launch, downloads that a page starts, the self-update that comes back in the same
// process, and the end of MCP servers' processes when the program quits.
#include "platform/linux_updater.hpp"
#include "runtime/process.hpp"
#include "support/fake_mcp_servers.hpp"
#include "support/http_server.hpp"
#include "support/process_group.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "support/update_site.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kMainTitle = "^Вельмо$";
constexpr std::string_view kQuickTitle = "^Быстрый вопрос — Вельмо$";

std::string run_output(std::vector<std::string> argv) {
  auto run = rt::run_collect({.argv = std::move(argv), .stdout_mode = rt::Stdio::pipe, .stderr_mode = rt::Stdio::pipe},
                             {}, {.time_limit = std::chrono::seconds(20)});
  if (!run) return "";
  return run->out;
}

// The X windows whose title matches, visible ones only when asked.
std::vector<std::string> windows_named(std::string_view pattern, bool visible_only) {
  std::vector<std::string> argv{"xdotool", "search"};
  if (visible_only) argv.push_back("--onlyvisible");
  argv.insert(argv.end(), {"--name", std::string(pattern)});
  std::istringstream out(run_output(argv));
  std::vector<std::string> ids;
  for (std::string id; std::getline(out, id);) {
    if (!id.empty()) ids.push_back(id);
  }
  return ids;
}

bool is_viewable(std::string_view pattern) { return !windows_named(pattern, true).empty(); }
bool exists(std::string_view pattern) { return !windows_named(pattern, false).empty(); }

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!ready()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// One build of the program, started in the session; its process group ends with the handle.
class Program {
 public:
  // `build` is relative to the build folder, or an absolute path.
  static std::optional<Program> start(std::string build, std::vector<std::string> arguments = {},
                                      std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{(velmo::testing::build_dir() / build).string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto child = rt::spawn_process({.argv = argv, .env = std::move(env)});
    if (!child) return std::nullopt;
    return Program(std::move(*child));
  }
  rt::Child& child() { return m_child; }
  const Clock::time_point started;

 private:
  explicit Program(rt::Child child) : started(Clock::now()), m_child(std::move(child)) {}
  rt::Child m_child;
};

// The preference `model`, where the ui_ready build's page writes what it heard.
std::string noted() {
  const char* home = std::getenv("VELMO_HOME");
  if (!home) return "";
  auto settings = nlohmann::json::parse(velmo::testing::read_file(fs::path(home) / "settings.json"), nullptr, false);
  if (!settings.is_object() || !settings.contains("model") || !settings["model"].is_string()) return "";
  return settings["model"].get<std::string>();
}

TEST(StartupGui, StartedHiddenTheMainWindowNeverAppears) {
  auto program = Program::start("velmo", {"--hidden"});
  ASSERT_TRUE(program);
  ASSERT_TRUE(eventually([] { return exists(kMainTitle); }, 30s)) << "the main window was never made";
  // Well past the 5-second fallback.
  EXPECT_FALSE(eventually([] { return is_viewable(kMainTitle); }, 7s));
}

// The set-up makes the main window (hidden) and starts the 5-second fallback right after; times
// are taken from when the window is first seen.
TEST(StartupGui, WithoutUiReadyTheMainWindowAppearsAfterAboutFiveSeconds) {
  auto program = Program::start("tests/startup_gui/velmo_gui_fixture");
  ASSERT_TRUE(program);
  ASSERT_TRUE(eventually([] { return exists(kMainTitle); }, 30s));
  auto made = Clock::now();
  EXPECT_FALSE(is_viewable(kMainTitle));
  ASSERT_TRUE(eventually([] { return is_viewable(kMainTitle); }, 30s));
  EXPECT_GE(Clock::now() - made, 4500ms);
}

// This build's fallback is ten minutes away: only ui_ready shows its window within the test.
TEST(StartupGui, UiReadyShowsTheMainWindowAndHandsOverTheLaunchLink) {
  auto program = Program::start("tests/startup_gui/velmo_gui_ready", {"velmo://open/chat/abc"});
  ASSERT_TRUE(program);
  ASSERT_TRUE(eventually([] { return exists(kMainTitle); }, 30s));
  ASSERT_TRUE(eventually([] { return is_viewable(kMainTitle); }, 60s));
  EXPECT_TRUE(eventually([] { return noted() == R"(ready:"/chat/abc")"; }, 30s)) << noted();
}

TEST(StartupGui, ClosingTheMainWindowHidesIt) {
  auto program = Program::start("tests/startup_gui/velmo_gui_ready");
  ASSERT_TRUE(program);
  ASSERT_TRUE(eventually([] { return is_viewable(kMainTitle); }, 30s));
  auto ids = windows_named(kMainTitle, true);
  ASSERT_EQ(ids.size(), 1u);
  run_output({"wmctrl", "-i", "-c", ids[0]});
  EXPECT_TRUE(eventually([] { return !is_viewable(kMainTitle); }, 30s));
  EXPECT_TRUE(exists(kMainTitle));
  EXPECT_FALSE(program->child().wait({}, 0ms).finished()) << "the program runs on";
}

TEST(StartupGui, AltSpaceOpensTheQuickWindow) {
  auto program = Program::start("tests/startup_gui/velmo_gui_ready");
  ASSERT_TRUE(program);
  // The page calls ui_ready only once the set-up, which grabs the shortcut, has ended.
  ASSERT_TRUE(eventually([] { return is_viewable(kMainTitle); }, 30s));
  EXPECT_FALSE(exists(kQuickTitle));
  run_output({"xdotool", "key", "alt+space"});
  // A first web view of a window starts a web process of its own, which takes long on a busy machine.
  EXPECT_TRUE(eventually([] { return is_viewable(kQuickTitle); }, 30s));
}

TEST(StartupGui, ADeepLinkFromASecondLaunchOpensItsRouteInTheMainPage) {
  auto first = Program::start("tests/startup_gui/velmo_gui_ready");
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([] { return noted() == "ready:null"; }, 30s)) << noted();
  run_output({"wmctrl", "-i", "-c", windows_named(kMainTitle, true).at(0)});
  ASSERT_TRUE(eventually([] { return !is_viewable(kMainTitle); }, 30s));

  auto second = Program::start("tests/startup_gui/velmo_gui_ready", {"velmo://open/chat/xyz"});
  ASSERT_TRUE(second);
  auto ended = second->child().wait({}, 20s);
  EXPECT_TRUE(ended.success());
  EXPECT_TRUE(eventually([] { return noted() == "open:/chat/xyz"; }, 20s)) << noted();
  EXPECT_TRUE(eventually([] { return is_viewable(kMainTitle); }, 30s));
}

// Two MCP servers connected and a third whose connect never ends (its initialize unanswered, a
// request limit of an hour), none of which ends when its input closes; the page lists them until
// they are so. Quitting ends the program, and no process of the servers' groups is left.
TEST(StartupGui, QuittingEndsEveryMcpServersGroup) {
  velmo::testing::FakeMcpServers fakes;
  const nlohmann::json lingering = {{"linger", true}, {"grandchild", true}};
  nlohmann::json stuck = lingering;
  stuck["initialize"] = "silent";
  const nlohmann::json servers = {{"a", fakes.entry("a", lingering)},
                                  {"b", fakes.entry("b", lingering)},
                                  {"stuck", fakes.entry("stuck", stuck, 3600000)}};
  const char* data_dir = std::getenv("VELMO_HOME");
  ASSERT_NE(data_dir, nullptr);
  velmo::testing::write_file(fs::path(data_dir) / "mcp.json", nlohmann::json{{"mcpServers", servers}}.dump());

  auto program = Program::start("tests/startup_gui/velmo_gui_mcp");
  ASSERT_TRUE(program);
  ASSERT_TRUE(eventually([] { return is_viewable(kMainTitle); }, 60s));
  // Two have been asked for their tools; the stuck one waits for its initialize.
  ASSERT_TRUE(eventually(
      [&] {
        return fakes.count("a", "tools/list") > 0 && fakes.count("b", "tools/list") > 0 &&
               fakes.count("stuck", "initialize") > 0;
      },
      60s));
  const std::vector<pid_t> groups = {fakes.pid("a"), fakes.pid("b"), fakes.pid("stuck")};

  const std::string window = windows_named(kMainTitle, true).at(0);
  run_output({"xdotool", "windowactivate", "--sync", window});
  run_output({"xdotool", "key", "--clearmodifiers", "ctrl+q"});
  const rt::ExitStatus ended = program->child().wait({}, 60s);
  ASSERT_TRUE(ended.finished()) << "the program did not end";
  EXPECT_TRUE(ended.success()) << ended.code;
  for (pid_t group : groups) EXPECT_TRUE(velmo::testing::wait_group_gone(group, 60s)) << group;
}

// The session's notification daemon (dbusmock) as it records the calls it got.
std::string notification_calls() {
  return run_output({"gdbus", "call", "--session", "-d", "org.freedesktop.Notifications", "-o",
                     "/org/freedesktop/Notifications", "-m", "org.freedesktop.DBus.Mock.GetCalls"});
}

TEST(StartupGui, APageDownloadingAFileTwiceKeepsBothAndAnnouncesTheSecondName) {
  const std::string bytes = "%PDF-1.4 the report";
  velmo::testing::FakeHttpServer site([&](httplib::Server& routes) {
    routes.Get("/files/report.pdf", [&](const httplib::Request&, httplib::Response& response) {
      response.set_header("Content-Disposition", "attachment; filename=\"proposed-by-the-site.pdf\"");
      response.set_content(bytes, "application/pdf");
    });
  });
  const char* home = std::getenv("HOME");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* data = std::getenv("VELMO_HOME");
  ASSERT_TRUE(home && config && data) << "not inside the GUI session";
  fs::path downloads = fs::path(home) / "Загрузки";
  std::ofstream(fs::path(config) / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n";
  fs::create_directories(data);
  std::ofstream(fs::path(data) / "settings.json") << nlohmann::json{{"model", site.url("/files/report.pdf")}}.dump();

  auto program = Program::start("tests/startup_gui/velmo_gui_download", {}, {{"VELMO_SITE_URL", site.url("")}});
  ASSERT_TRUE(program);
  auto whole = [&](const fs::path& file) { return fs::exists(file) && velmo::testing::read_file(file) == bytes; };
  EXPECT_TRUE(eventually([&] { return whole(downloads / "report.pdf") && whole(downloads / "report (2).pdf"); }, 30s))
      << "the downloads did not both arrive";
  std::string expected = "«report (2).pdf» — в папке «Загрузки»";
  EXPECT_TRUE(eventually([&] { return notification_calls().find(expected) != std::string::npos; }, 30s))
      << notification_calls();
  std::string calls = notification_calls();
  EXPECT_NE(calls.find("Файл сохранён"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("Файл не скачан"), std::string::npos) << calls;
}

// The children of `pid` that ended and were never waited for, as "pid pid …".
std::string zombie_children(pid_t pid) {
  std::ifstream listed(fs::path("/proc") / std::to_string(pid) / "task" / std::to_string(pid) / "children");
  std::string zombies;
  for (pid_t child = 0; listed >> child;) {
    std::string stat = velmo::testing::read_file(fs::path("/proc") / std::to_string(child) / "stat");
    auto end = stat.rfind(") ");
    if (end != std::string::npos && stat.compare(end + 2, 1, "Z") == 0) zombies += std::to_string(child) + " ";
  }
  return zombies;
}

// The update test build, copied into a folder of its own, finds a newer version of itself at the
// release site, installs it there once idle (it starts hidden, so its window never has focus)
// and is started again in the same process: the new program consumes the relaunch marker,
// announces the update, stays hidden as the marker says, holds the single-instance lock again
// and takes a second launch.
TEST(StartupGui, TheProgramUpdatesItselfAndComesBackInTheSameProcess) {
  velmo::testing::TempDir dir;
  fs::path installed = dir / "velmo";
  fs::copy_file(velmo::testing::build_dir() / "tests/startup_gui/velmo_gui_update", installed);
  fs::permissions(installed, fs::perms(0755));
  struct stat before {};
  ASSERT_EQ(::stat(installed.c_str(), &before), 0);

  const fs::path key_file = velmo::testing::build_dir() / VELMO_GUI_UPDATE_KEY;
  velmo::testing::SigningKey key{key_file, velmo::testing::build_dir() / VELMO_GUI_UPDATE_SECRET,
                                 velmo::testing::read_whole_file(key_file)};
  const std::string version = "99.0.0";
  std::string package = velmo::testing::gzip_bytes(velmo::testing::read_whole_file(installed));
  velmo::testing::write_whole_file(dir / "package.gz", package);
  std::string signature = key.sign(dir / "package.gz", "velmo " + version + " " + velmo::platform::updater_platform());
  velmo::testing::UpdateSite site;
  site.publish(version, std::move(package), signature);
  site.withdraw_after_download("0.0.1");
  std::string origin = site.endpoint().substr(0, site.endpoint().rfind("/desktop/"));
  const char* data = std::getenv("VELMO_HOME");
  ASSERT_TRUE(data) << "not inside the GUI session";

  auto program = Program::start(installed.string(), {"--hidden"}, {{"VELMO_SITE_URL", origin}});
  ASSERT_TRUE(program);
  pid_t pid = program->child().pid();
  std::string announced = "«Вельмо» обновлено до " + version;
  ASSERT_TRUE(eventually([&] { return notification_calls().find(announced) != std::string::npos; }, 90s))
      << notification_calls();

  EXPECT_FALSE(program->child().wait({}, 0ms).finished()) << "the process ended instead of running the new program";
  // The process runs the file now in the folder (the old one, replaced, would read "(deleted)").
  std::error_code error;
  EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error), installed) << error.message();
  struct stat after {};
  ASSERT_EQ(::stat(installed.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "the executable was not replaced";
  EXPECT_EQ(after.st_mode & 07777, 0755u);
  EXPECT_EQ(site.package_requests(), 1);
  EXPECT_FALSE(fs::exists(fs::path(data) / ".relaunch.json")) << "the marker was not consumed";
  // The old program's web processes end with the exec and are waited for by the new one.
  EXPECT_TRUE(eventually([&] { return zombie_children(pid).empty(); }, 30s)) << zombie_children(pid);
  ASSERT_TRUE(eventually([] { return exists(kMainTitle); }, 30s)) << "the new program made no main window";
  // The marker said hidden: the window stays so, past the interface's start and the fallback.
  EXPECT_FALSE(eventually([] { return is_viewable(kMainTitle); }, 6s));

  auto second = Program::start(installed.string());
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->child().wait({}, 20s).success()) << "the second launch was not handed over";
  EXPECT_TRUE(eventually([] { return is_viewable(kMainTitle); }, 30s));
  EXPECT_FALSE(program->child().wait({}, 0ms).finished());
}

}  // namespace
