// The self-update on the headless desktop with the real Linux updater, a fake release site and
// packages signed by the minisign tool; timings shortened.
#include "updates/updates.hpp"

#include "agent/mod/agent.hpp"
#include "api/api.hpp"
#include "config/site_address.hpp"
#include "desktop/app.hpp"
#include "downloads/downloads.hpp"
#include "platform/linux_updater.hpp"
#include "shell/activity.hpp"
#include "shell/shell_state.hpp"
#include "terminal/terminals.hpp"
#include "updates/idle.hpp"
#include "updates/updates_commands.hpp"

#include "support/command_app.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/update_site.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::SigningKey;

// Polls `ready` until it holds, at most `limit`.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 30s) {
  // The condition is tested before the clock, so it is tried at least once, and once more after
  // the last sleep.
  auto give_up = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Standard error goes into a file while this lives, so that a test can wait for a line.
class StderrFile {
 public:
  // Flushes first so that text already buffered still goes to the old destination, then keeps a
  // duplicate of descriptor 2 for the destructor to put back.
  explicit StderrFile(fs::path path) : m_path(std::move(path)) {
    std::fflush(stderr);
    m_saved = ::dup(2);
    // O_TRUNC gives each object an empty file even when a loop reuses the path, so a line from an
    // earlier case cannot satisfy a later wait. The close-on-exec flag stays with this descriptor;
    // the copy dup2 makes at 2 does not carry it.
    int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrFile() {
    // Pushes buffered lines into the file before descriptor 2 points elsewhere again.
    std::fflush(stderr);
    ::dup2(m_saved, 2);
    ::close(m_saved);
  }
  std::string text() const { return testing::read_whole_file(m_path); }

 private:
  fs::path m_path;
  int m_saved = -1;
};

// The menu text while 0.1.40 is on offer, also expected again after a failed install. It contains
// the default version of publish(), so the two must change together.
constexpr std::string_view kOffer = "Обновить до 0.1.40 и перезапустить";

// Timings for a test: nothing automatic unless the test asks for it.
UpdateTimings quiet_timings() {
  // An hour is far beyond the 30 s waits used here, so no timed check or pass falls inside a test.
  // Zero idle time lets the program count as idle at once.
  UpdateTimings timings;
  timings.first_check = 1h;
  timings.pass_interval = 1h;
  timings.idle_after = 0s;
  return timings;
}

// Passes run every 20 ms, so a version that was found is installed without a request. The first
// automatic check stays an hour away, so tests still call check_updates() themselves.
UpdateTimings silent_timings() {
  UpdateTimings timings = quiet_timings();
  timings.pass_interval = 20ms;
  return timings;
}

// Runs one program against a local release site. A test calls publish() to put a signed package on
// the site, then start() to build the program, and then reads page events, notifications, menu
// texts and the executable on disk. Loops reset the program pointer before starting again.
class UpdatesTest : public ::testing::Test {
 protected:
  // VELMO_HOME points into the temporary folder, which is why the tests look for the relaunch
  // marker there.
  UpdatesTest() : home("VELMO_HOME", dir.path().c_str()) {
    key = SigningKey::make(dir.path(), "release");
    other_key = SigningKey::make(dir.path(), "other");
    fs::create_directories(dir / "bin");
    executable = dir / "bin" / "velmo";
    // Known old contents let a test tell a replaced executable from an untouched one.
    testing::write_whole_file(executable, "old program\n");
    ::chmod(executable.c_str(), 0755);
  }

  // Publishes 0.1.40 (or `version`) signed by `signer` with `comment`; `flip` spoils a byte after
  // signing.
  void publish(const std::string& version = "0.1.40", const SigningKey* signer = nullptr,
               std::optional<std::string> comment = {}, bool flip = false) {
    package = testing::gzip_bytes(std::string(200000, 'n') + " new program");
    fs::path file = dir / "package.gz";
    testing::write_whole_file(file, package);
    // The signature is made over the intact package, and its comment names the version and
    // platform. Spoiling a byte afterwards therefore leaves a signature that no longer fits the
    // bytes served.
    std::string signature = (signer ? *signer : key).sign(
        file, comment.value_or("velmo " + version + " " + platform::updater_platform()));
    // Flips one bit a third of the way in; the length stays the same, so only the contents differ.
    if (flip) {
      package[package.size() / 3] ^= 0x10;
      testing::write_whole_file(file, package);
    }
    site.publish(version, package, signature);
    signature_text = signature;
  }

  // Returns nothing because the ASSERT macros need a void function. The running version is fixed
  // at 0.1.39, which makes the default 0.1.40 newer.
  void start(UpdateTimings timings, std::optional<fs::path> install_at = {}) {
    platform::LinuxUpdaterSettings settings;
    settings.endpoint = site.endpoint();
    settings.public_key = key.parsed();
    settings.current = *parse_semantic_version("0.1.39");
    settings.platform = platform::updater_platform();
    // A test may give a path in a folder that does not exist to make the install step fail.
    settings.executable = install_at.value_or(executable);
    // Carries both a flag and a link so that the restart test can see which of them survives.
    settings.arguments = {settings.executable.string(), "--hidden", "velmo://chats"};
    auto updater = platform::make_linux_updater(std::move(settings));
    ASSERT_TRUE(updater);
    auto api = make_api(*parse_site_address("http://127.0.0.1:9"), "0.1.39");
    ASSERT_TRUE(api);
    program = std::make_unique<testing::CommandApp>(updates_commands(), [&](desktop::Builder& builder) {
      builder.manage<Pending>(timings);
      builder.manage<Shell>(ShellFlags{}, false, false);
      builder.manage<Agent>();
      builder.manage_shared(*api);
      builder.manage<Downloads>();
      builder.manage<Terminals>();
      builder.manage_shared<platform::Updater>(*updater);
    });
    auto& menus = *app().services().menus;
    // Two items, so that a test can see a new text reach both and not just the first.
    for (int i = 0; i < 2; ++i) {
      auto item = menus.command_item("update", "Проверить обновления…", std::nullopt);
      ASSERT_TRUE(item);
      app().state<Shell>().update_items.lock()->push_back(*item);
    }
  }

  // Valid only between start() and the reset of program; the helpers below depend on it.
  desktop::AppHandle app() const { return program->app(); }
  desktop::headless::HeadlessPage page() const { return *program->backend().page("main"); }
  std::vector<json> statuses() const { return page().events("update"); }
  std::vector<desktop::Notification> notifications() const { return program->backend().notifications().shown(); }
  std::vector<std::string> menu_texts() const {
    std::vector<std::string> texts;
    for (const auto& item : *app().state<Shell>().update_items.lock()) texts.push_back(item.text());
    return texts;
  }

  // The command itself answers null; the outcome arrives later on the channel, for example {"ok":
  // true, "value": "0.1.40"}. The oldest message is returned, so call this once for each started
  // program.
  json check_updates() {
    page();
    auto answer = program->call("check_updates", {{"reply", desktop::channel_ref("reply-1")}});
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, json(nullptr));
    bool came = page().wait_until([&](const auto&) { return !page().channel("reply-1").empty(); }, 30s);
    EXPECT_TRUE(came);
    // On a timeout the channel is empty and front() would be invalid, so null is returned and the
    // caller's comparison fails too.
    return came ? page().channel("reply-1").front() : json(nullptr);
  }

  bool wait_for_state(std::string_view state, std::chrono::milliseconds limit = 30s) const {
    return page().wait_until(
        [&](const auto&) {
          // Searches the whole history, not just the latest status, so a state that has already
          // passed still counts.
          for (const json& status : statuses())
            if (status.value("state", "") == state) return true;
          return false;
        },
        limit);
  }

  bool wait_for_restart() const {
    return eventually([&] { return app().restart_request().has_value(); });
  }

  bool wait_for_notification() const {
    return eventually([&] { return !notifications().empty(); });
  }

  // Declared first because the members below are built from its path, and so destroyed last.
  testing::TempDir dir;
  testing::ScopedEnv home;
  SigningKey key, other_key;
  fs::path executable;
  std::string package, signature_text;
  testing::UpdateSite site;
  // Declared last so that the program is destroyed before the site it talks to and the folder it
  // writes in.
  std::unique_ptr<testing::CommandApp> program;
};

TEST_F(UpdatesTest, TheSilentRoadInstallsWhenIdleLeavesTheMarkerAndRestarts) {
  publish();
  start(silent_timings());
  EXPECT_EQ(program->call("update_status").value, json(nullptr));
  EXPECT_EQ(check_updates(), (json{{"ok", true}, {"value", "0.1.40"}}));
  ASSERT_FALSE(statuses().empty());
  EXPECT_EQ(statuses().front(), (json{{"state", "available"}, {"version", "0.1.40"}, {"notes", "Исправления"}}));
  EXPECT_EQ(menu_texts(), (std::vector<std::string>{std::string(kOffer), std::string(kOffer)}));
  EXPECT_TRUE(notifications().empty());

  // No update_install call is made here: the 20 ms passes alone carry the update through to the
  // restart.
  ASSERT_TRUE(wait_for_restart());
  EXPECT_TRUE(wait_for_state("ready"));
  EXPECT_TRUE(wait_for_state("installing"));
  EXPECT_EQ(testing::read_whole_file(executable), std::string(200000, 'n') + " new program");
  struct stat st {};
  ASSERT_EQ(::stat(executable.c_str(), &st), 0);
  // The mask takes in the special bits as well, so the new file must have exactly the old one's
  // mode.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(testing::read_whole_file(dir / ".relaunch.json"), R"({"hidden":false,"version":"0.1.40"})");
  auto restart = *app().restart_request();
  EXPECT_EQ(restart.executable, executable.string());
  // The restart drops "--hidden" and keeps the link; the first argument is still the executable's
  // path.
  EXPECT_EQ(restart.arguments, (std::vector<std::string>{executable.string(), "velmo://chats"}));
}

// A named pipe planted at the marker's path, with no reader, would hold the write of the marker,
// and with it the restart, for ever: the marker takes its place instead.
TEST_F(UpdatesTest, APipeAtTheMarkersPathDoesNotHoldTheRestart) {
  fs::path marker = dir / ".relaunch.json";
  ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
  publish();
  start(silent_timings());
  EXPECT_EQ(check_updates(), (json{{"ok", true}, {"value", "0.1.40"}}));
  bool restarted = wait_for_restart();
  // Opening the read end releases a writer blocked on the pipe, and O_NONBLOCK keeps this open
  // from blocking when there is no writer. The failure is asserted only after this.
  if (!restarted) {
    // Let a writer stuck in the pipe go, so that the test can end.
    int reader = ::open(marker.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader >= 0) ::close(reader);
  }
  ASSERT_TRUE(restarted) << "the restart waited for the pipe";
  EXPECT_EQ(testing::read_whole_file(marker), R"({"hidden":false,"version":"0.1.40"})");
}

TEST_F(UpdatesTest, TheRequestedRoadShowsProgressInstallsOnceAndLeavesNoMarker) {
  publish();
  start(quiet_timings());
  EXPECT_EQ(program->call("update_install").value, json(nullptr));  // nothing found yet
  EXPECT_EQ(check_updates(), (json{{"ok", true}, {"value", "0.1.40"}}));
  EXPECT_EQ(program->call("update_install").value, json(nullptr));
  EXPECT_EQ(program->call("update_install").value, json(nullptr));  // under way: nothing
  ASSERT_TRUE(wait_for_restart());
  // Two accepted-looking requests led to one download, so the second did not start its own.
  EXPECT_EQ(site.package_requests(), 1);
  EXPECT_FALSE(fs::exists(dir / ".relaunch.json"));
  EXPECT_EQ(testing::read_whole_file(executable), std::string(200000, 'n') + " new program");

  std::vector<json> downloading;
  for (const json& status : statuses())
    if (status["state"] == "downloading") downloading.push_back(status);
  // At least two reports are needed: the first has 0 bytes and an unknown total, the last has both
  // numbers equal to the package size.
  ASSERT_GE(downloading.size(), 2u);
  EXPECT_EQ(downloading.front(),
            (json{{"state", "downloading"}, {"version", "0.1.40"}, {"downloaded", 0}, {"total", nullptr}}));
  EXPECT_EQ(downloading.back(), (json{{"state", "downloading"},
                                      {"version", "0.1.40"},
                                      {"downloaded", package.size()},
                                      {"total", package.size()}}));
  EXPECT_EQ(statuses().back(), (json{{"state", "installing"}, {"version", "0.1.40"}}));
  EXPECT_EQ(menu_texts().front(), "Скачиваю обновление…");
}

TEST_F(UpdatesTest, ABadPackageIsNeverInstalledOnEitherRoad) {
  struct Case {
    const char* name;
    bool other_signer;
    const char* comment;
    bool flip;
  };
  // The first two cases break the signature itself. In the third the release key signs the right
  // bytes, and only the version in the comment is wrong.
  const Case cases[] = {
      {"byte flipped", false, nullptr, true},
      {"other key", true, nullptr, false},
      {"comment of another version", false, "velmo 0.1.20 linux-x86_64", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish("0.1.40", c.other_signer ? &other_key : nullptr,
            c.comment ? std::optional<std::string>(c.comment) : std::nullopt, c.flip);
    fs::path file = dir / "served.gz";
    testing::write_whole_file(file, package);
    // The minisign tool should refuse the first two cases as well, which confirms that the test
    // data is really bad. The third is left out because its signature matches its bytes.
    if (c.comment == nullptr) {
      EXPECT_FALSE(key.tool_verifies(file, signature_text));
    }

    // Set up before the program starts so that the background failure, reported on standard error,
    // lands in the file.
    StderrFile errors(dir / "stderr.txt");
    start(silent_timings());
    check_updates();
    EXPECT_TRUE(eventually(
        [&] { return errors.text().find("обновление 0.1.40: не скачалось в фоне: подпись обновления") != std::string::npos; }))
        << errors.text();
    // The background attempt has failed by now; this sends the same package down the requested
    // road, where the failure must reach the user.
    program->call("update_install");
    ASSERT_TRUE(wait_for_notification());
    // The status event reaches the page through the main thread, the notification beside it.
    EXPECT_TRUE(page().wait_until(
        [&](const auto&) { return !statuses().empty() && statuses().back()["state"] == "error"; }));

    EXPECT_EQ(notifications().front().title, "Обновление не установилось");
    EXPECT_EQ(statuses().back()["state"], "error");
    EXPECT_EQ(statuses().back()["error"], notifications().front().body);
    EXPECT_EQ(menu_texts().front(), kOffer);
    EXPECT_FALSE(app().restart_request());
    // The flag must be cleared after a failure, or the program would still look busy installing.
    EXPECT_FALSE(app().state<Pending>().installing.load());
    EXPECT_EQ(testing::read_whole_file(executable), "old program\n");
    // Ends the program while standard error is still redirected and before the site changes, so
    // its frequent passes cannot meet the next case's package.
    program = nullptr;
    site.publish("0.1.40", "", "");
  }
}

TEST_F(UpdatesTest, AVersionNotNewerIsNoUpdate) {
  // Equal and older: patch 39 equals the running 39, and 2 is below it. Both answer ok with a null
  // value, which keeps "no update" apart from a failed check.
  for (const char* version : {"0.1.39", "0.1.2"}) {
    publish(version);
    start(quiet_timings());
    EXPECT_EQ(check_updates(), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(program->call("update_status").value, json(nullptr));
    EXPECT_TRUE(statuses().empty());
    program = nullptr;
  }
}

TEST_F(UpdatesTest, AnAutomaticCheckAnnouncesAVersionOnce) {
  publish();
  start(quiet_timings());
  check_updates_and_notify(app(), false);
  check_updates_and_notify(app(), false);
  ASSERT_TRUE(page().wait_until([&](const auto&) { return statuses().size() >= 2; }));
  // Both checks send the page the same status, yet only one notification is expected below.
  EXPECT_EQ(statuses().size(), 2u);
  EXPECT_EQ(statuses()[0], statuses()[1]);
  ASSERT_TRUE(wait_for_notification());
  ASSERT_EQ(notifications().size(), 1u);
  EXPECT_EQ(notifications()[0].title, "Доступно «Вельмо» 0.1.40");
  EXPECT_EQ(menu_texts(), (std::vector<std::string>{std::string(kOffer), std::string(kOffer)}));
}

TEST_F(UpdatesTest, AFailedSilentInstallIsReportedAndNotRetried) {
  publish();
  // The program's folder is gone: the install fails with the system's text.
  start(silent_timings(), dir / "gone" / "velmo");
  check_updates();
  ASSERT_TRUE(wait_for_state("error"));
  EXPECT_NE(statuses().back()["error"].get<std::string>().find("No such file"), std::string::npos);
  // The failed version is remembered. With passes every 20 ms a retry would soon fetch the package
  // again, so the single request counted below goes with this.
  EXPECT_EQ(*app().state<Pending>().failed_version.lock(), "0.1.40");
  EXPECT_FALSE(app().state<Pending>().installing.load());
  EXPECT_EQ(menu_texts().front(), kOffer);
  EXPECT_TRUE(notifications().empty());
  EXPECT_EQ(site.package_requests(), 1);
  EXPECT_FALSE(app().restart_request());
}

TEST_F(UpdatesTest, TheIdleRuleWaitsForEveryKindOfWork) {
  publish();
  start(quiet_timings());
  EXPECT_TRUE(is_app_idle(app()));
  // Refers into the running program, so it must not be used after the reset further down.
  Pending& pending = app().state<Pending>();

  pending.app_active = true;
  EXPECT_FALSE(is_app_idle(app())) << "focused";
  pending.app_active = false;

  ASSERT_TRUE(app().state<Agent>().try_start("chat", nullptr));
  EXPECT_FALSE(is_app_idle(app())) << "a turn";
  // Each kind of work is undone before the next begins, so that each refusal has a single cause;
  // the check after the downloads confirms that nothing was left behind.
  app().state<Agent>().finish("chat", nullptr);

  app().state<Api>().streams().start("message", std::stop_source());
  EXPECT_FALSE(is_app_idle(app())) << "an open stream";
  app().state<Api>().streams().cancel("message");

  (*app().state<Downloads>().destinations.lock())["https://x/file"] = dir / "file";
  EXPECT_FALSE(is_app_idle(app())) << "a download";
  app().state<Downloads>().destinations.lock()->clear();
  EXPECT_TRUE(is_app_idle(app()));

  // The timings are handed over when the program is built, so a longer idle time needs a new one.
  program = nullptr;
  UpdateTimings timings = quiet_timings();
  timings.idle_after = 120s;  // and the window lost focus just now
  start(timings);
  EXPECT_FALSE(is_app_idle(app())) << "within 120 s";
}

TEST(IdleRule, AShellWithAChildIsBusy) {
  rt::ProcessOptions shell;
  // The command after sleep keeps the shell from replacing itself with sleep, so a real child
  // process exists.
  shell.argv = {"sh", "-c", "sleep 60; true"};
  auto busy = rt::spawn_process(shell);
  ASSERT_TRUE(busy);
  rt::ProcessOptions bare;
  bare.argv = {"sleep", "60"};
  auto quiet = rt::spawn_process(bare);
  ASSERT_TRUE(quiet);
  // The shell starts its child a moment after it runs.
  auto give_up = std::chrono::steady_clock::now() + 10s;
  bool seen = false;
  // Assigns and tests in one condition, so seen holds the last answer when the loop ends, by
  // success or after 10 s.
  while (!(seen = has_child_processes(busy->pid())) && std::chrono::steady_clock::now() < give_up) {
  }
  EXPECT_TRUE(seen);
  EXPECT_FALSE(has_child_processes(quiet->pid()));
}

TEST(RelaunchNotification, OnlyForAVersion) {
  auto backend = desktop::headless::HeadlessBackend::create();
  desktop::Builder builder(backend);
  auto running = desktop::headless::RunningApp::start(backend, std::move(builder));
  ASSERT_TRUE(running);
  desktop::AppHandle app = (*running)->handle();
  show_relaunch_notification(app, std::nullopt);
  show_relaunch_notification(app, "");
  show_relaunch_notification(app, "0.1.40");
  ASSERT_TRUE(eventually([&] { return !backend->notifications().shown().empty(); }));
  auto shown = backend->notifications().shown();
  // The call with a version comes last, so a single entry naming 0.1.40 shows that the missing and
  // the empty version added none before it.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "«Вельмо» обновлено до 0.1.40");
  EXPECT_EQ(shown[0].body, "Обновление поставилось само, пока приложение ничего не делало.");
  (*running)->stop();
}

}  // namespace
}  // namespace velmo
