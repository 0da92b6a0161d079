// End-to-end tests of the GTK back end: a real application on the desktop layer, a real web view
// under Xvfb, the real dispatcher with settings_get and the interface's permission check. Each
// case runs in its own GUI session (tests/support/gui/gui-session).
#include "desktop_gtk/app_process.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

namespace {

using velmo::testing::AppProcess;
using velmo::testing::TempDir;
using Clock = std::chrono::steady_clock;

bool is_event(const nlohmann::json& line, std::string_view name) { return line.value("event", "") == name; }

std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string run_output(std::vector<std::string> argv) {
  auto run = rt::run_collect({.argv = std::move(argv), .stdout_mode = rt::Stdio::pipe, .stderr_mode = rt::Stdio::pipe},
                             {}, {.time_limit = std::chrono::seconds(20)});
  if (!run) return "cannot start: " + run.error();
  return run->out + run->err;
}

TEST(GtkEndToEnd, MainPageCallsThroughTheRealWebViewUnderThePolicyAndTheCheck) {
  std::atomic<int> hits = 0;
  velmo::testing::FakeHttpServer server([&](httplib::Server& routes) {
    routes.Get("/probe", [&](const httplib::Request&, httplib::Response& response) {
      ++hits;
      response.set_header("Access-Control-Allow-Origin", "*");
      response.set_content("reached", "text/plain");
    });
  });
  // An attachment page, in the attachments folder that the program admits to the asset scheme.
  const char* home = std::getenv("VELMO_HOME");
  ASSERT_NE(home, nullptr);
  std::filesystem::path probe = std::filesystem::path(home) / "attachments/probe.html";
  std::filesystem::create_directories(probe.parent_path());
  velmo::testing::write_file(probe, "<!doctype html><title>probe</title><p>attachment</p>");

  auto app = AppProcess::start({}, {{"VELMO_E2E_PORT", std::to_string(server.port())}, {"VELMO_E2E_ASSET", probe.string()}});
  ASSERT_TRUE(app);

  auto settings = app->wait_for_report("settings");
  ASSERT_TRUE(settings) << "the page never reported settings_get";
  EXPECT_EQ(settings->at("window"), "main");
  ASSERT_TRUE(settings->at("value").at("ok").get<bool>()) << settings->dump();
  const auto& prefs = settings->at("value").at("value");
  ASSERT_TRUE(prefs.is_object());
  EXPECT_TRUE(prefs.contains("zoom")) << prefs.dump();

  auto set_size = app->wait_for_report("set_size");
  ASSERT_TRUE(set_size);
  EXPECT_FALSE(set_size->at("value").at("ok").get<bool>());
  EXPECT_EQ(set_size->at("value").at("error"), "Command plugin:window|set_size not allowed by ACL");

  auto fetched = app->wait_for_report("fetch");
  ASSERT_TRUE(fetched);
  EXPECT_FALSE(fetched->at("value").at("ok").get<bool>()) << fetched->dump();
  EXPECT_EQ(hits.load(), 0) << "the content policy let the page reach 127.0.0.1";

  auto stream = app->wait_for_report("stream");
  ASSERT_TRUE(stream);
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[std::size_t(i)] = i;
  EXPECT_EQ(stream->at("value").get<std::vector<int>>(), expected);

  // The dialogs and notifications add-ons' page scripts: nothing is shown, confirm answers false,
  // the page's permission is refused, and the add-ons' calls are not granted to the interface.
  auto scripts = app->wait_for_report("page_scripts");
  ASSERT_TRUE(scripts);
  EXPECT_EQ(scripts->at("value"),
            (nlohmann::json{{"confirm", false}, {"alert", true}, {"notification", true}, {"permission", "denied"}}));
  auto plugins = app->wait_for_report("plugins");
  ASSERT_TRUE(plugins);
  for (const char* command :
       {"plugin:dialog|confirm", "plugin:dialog|message", "plugin:notification|notify", "plugin:opener|open_url"}) {
    EXPECT_EQ(plugins->at("value").at(command),
              (nlohmann::json{{"ok", false}, {"error", std::string("Command ") + command + " not allowed by ACL"}}));
  }

  // A click on a link to a new target opens nowhere; a script's window.open reaches the program's
  // new-window rule, which hands the address to the system's opener.
  auto links = app->wait_for_report("links");
  ASSERT_TRUE(links);
  EXPECT_EQ(links->at("value").at("opened"), true);
  EXPECT_EQ(links->at("value").at("url"), "velmo-ui://localhost/index.html");
  auto popup = app->wait_for([](const nlohmann::json& l) {
    return is_event(l, "open-url") && l["url"] == "https://example.invalid/popup";
  }, std::chrono::seconds(5));
  EXPECT_TRUE(popup);

  // The attachment page is not one of the program's own: it has no page channel, gets no
  // attachment itself, and a call posted with a guessed token runs nothing.
  std::string prefix = "https://example.invalid/asset-answer?";
  auto refused = app->wait_for([&](const nlohmann::json& l) {
    return is_event(l, "open-url") && l["url"].get<std::string>().starts_with(prefix);
  });
  ASSERT_TRUE(refused) << "the attachment page never told what it saw";
  auto seen = nlohmann::json::parse(percent_decode(refused->at("url").get<std::string>().substr(prefix.size())));
  EXPECT_EQ(seen.at("bridge"), "undefined") << seen.dump();
  EXPECT_EQ(seen.value("answer", nlohmann::json("missing")), nullptr) << seen.dump();
  EXPECT_NE(seen.at("text").get<std::string>().find("own pages"), std::string::npos) << seen.dump();
  for (const auto& line : app->lines()) {
    bool elsewhere = is_event(line, "open-url") && (line["url"] == "https://example.invalid/elsewhere" ||
                                                    line["url"] == "https://example.invalid/direct");
    EXPECT_FALSE(elsewhere) << line.dump();
    EXPECT_NE(line.value("report", ""), "from-asset") << line.dump();
  }
}

// A page of the service's own site shown in the window (the program keeps the site's pages in
// it) is not one of the program's own: it finds no page channel, a call it posts with a guessed
// token runs nothing, and the events the program sends meanwhile never reach it, even through a
// receiver of the page channel's name that it sets up itself.
TEST(GtkEndToEnd, ASitePageInTheWindowGetsNoChannelNoEventsAndCannotCall) {
  std::mutex mutex;
  std::vector<nlohmann::json> reports;
  std::condition_variable reported;
  velmo::testing::FakeHttpServer site([&](httplib::Server& routes) {
    routes.Get("/page", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"html(<!doctype html><title>site</title><script>
        const send = (what) => fetch("/report", { method: "POST", body: JSON.stringify(what) });
        window.__velmoIpcPush = (message) => send({ pushed: String(message) });
        (async () => {
          const seen = { bridge: typeof window.__velmoIpc };
          try {
            const message = JSON.stringify({ id: 1, cmd: "e2e_report", payload: { name: "from-site", value: null } });
            seen.answer = await window.webkit.messageHandlers.velmoIpc.postMessage(["guessed", message]);
          } catch (error) {
            seen.error = String(error);
          }
          send(seen);
        })();
      </script>)html",
                           "text/html");
    });
    routes.Post("/report", [&](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex);
        reports.push_back(nlohmann::json::parse(request.body, nullptr, false));
      }
      reported.notify_all();
      response.status = 204;
    });
  });
  auto app = AppProcess::start({}, {{"VELMO_SITE_URL", site.url("")}, {"VELMO_E2E_REMOTE", site.url("/page")}});
  ASSERT_TRUE(app);
  ASSERT_TRUE(app->wait_for_report("leaving"));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(reported.wait_for(lock, std::chrono::seconds(30), [&] { return !reports.empty(); }))
        << "the site page never reported";
    EXPECT_EQ(reports.front().at("bridge"), "undefined") << reports.front().dump();
    EXPECT_EQ(reports.front().value("answer", nlohmann::json("missing")), nullptr) << reports.front().dump();
  }
  // An event for every window while the site page is shown: a second launch's deep link.
  auto second = AppProcess::start({"velmo://open/chat/abc"});
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->child().wait({}, std::chrono::seconds(10)).success());
  // Nothing can be awaited for an event that must not arrive: give it a moment.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::lock_guard lock(mutex);
  for (const auto& report : reports) EXPECT_FALSE(report.contains("pushed")) << report.dump();
  for (const auto& line : app->lines()) EXPECT_NE(line.value("report", ""), "from-site") << line.dump();
}

// The number of pixels close to a colour.
int count_near(const unsigned char* pixels, int count, int r, int g, int b, int distance) {
  int near = 0;
  for (int i = 0; i < count; ++i) {
    const unsigned char* p = pixels + std::size_t(i) * 3;
    if (std::abs(p[0] - r) + std::abs(p[1] - g) + std::abs(p[2] - b) <= distance) ++near;
  }
  return near;
}

TEST(GtkEndToEnd, ScreenshotOfTheMainWindowShowsTheEmbeddedPage) {
  auto app = AppProcess::start({});
  ASSERT_TRUE(app);
  auto rendered = app->wait_for_report("rendered");
  ASSERT_TRUE(rendered) << "the page never rendered";
  auto xid = rendered->at("xid").get<unsigned long>();
  ASSERT_NE(xid, 0u);

  std::string shot = (velmo::testing::build_dir() / "gtk-main-window.png").string();
  std::string output = run_output({"import", "-window", std::to_string(xid), shot});
  int width = 0, height = 0, channels = 0;
  unsigned char* pixels = stbi_load(shot.c_str(), &width, &height, &channels, 3);
  ASSERT_NE(pixels, nullptr) << "no screenshot: " << output;
  int count = width * height;
  // The page's heading is drawn in the interface's accent colour on its light background; a blank
  // or unpainted window has neither.
  int accent = count_near(pixels, count, 0x6c, 0x4c, 0xe6, 90);
  double background = double(count_near(pixels, count, 0xff, 0xff, 0xff, 6)) / count;
  stbi_image_free(pixels);
  EXPECT_GT(accent, 250) << "no heading in " << shot;
  EXPECT_GT(background, 0.5) << "no page background in " << shot;
}

// The quick window cannot be resized by the user, yet follows its page's height both ways.
TEST(GtkEndToEnd, QuickWindowGrowsAndShrinksWithItsPage) {
  auto app = AppProcess::start({}, {{"VELMO_E2E_QUICK_RESIZE", "1"}});
  ASSERT_TRUE(app);
  auto heights = app->wait_for_report("quick-heights");
  ASSERT_TRUE(heights);
  EXPECT_EQ(heights->at("value"), (nlohmann::json{400, 90})) << heights->dump();
}

TEST(GtkEndToEnd, NotificationReachesTheSessionNotificationService) {
  auto app = AppProcess::start({}, {{"VELMO_E2E_NOTIFY", "1"}});
  ASSERT_TRUE(app);
  auto shown = app->wait_for_report("notification");
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->at("value").at("ok").get<bool>()) << shown->dump();
  std::string calls = run_output({"gdbus", "call", "--session", "-d", "org.freedesktop.Notifications", "-o",
                                  "/org/freedesktop/Notifications", "-m", "org.freedesktop.DBus.Mock.GetCalls"});
  EXPECT_NE(calls.find("Notify"), std::string::npos) << calls;
  EXPECT_NE(calls.find("Вельмо"), std::string::npos) << calls;
}

TEST(GtkEndToEnd, GlobalShortcutIsGrabbedAndOpensTheQuickWindow) {
  auto app = AppProcess::start({}, {{"VELMO_E2E_SHORTCUT", "1"}});
  ASSERT_TRUE(app);
  auto registered = app->wait_for_report("shortcut");
  ASSERT_TRUE(registered);
  ASSERT_EQ(registered->at("value"), (nlohmann::json{{"ok", true}, {"value", true}})) << registered->dump();
  ASSERT_TRUE(app->wait_for_report("rendered"));

  // Two presses in a row, the second long before the window manager has focused the window that
  // the first one showed: shown, then hidden.
  run_output({"xdotool", "key", "alt+space"});
  run_output({"xdotool", "key", "alt+space"});
  EXPECT_TRUE(app->wait_for_report("quick-shown", std::chrono::seconds(30))) << "the first press did not show it";
  auto loaded = app->wait_for(
      [](const nlohmann::json& l) { return l.value("report", "") == "loaded" && l.value("window", "") == "quick"; },
      std::chrono::seconds(30));
  ASSERT_TRUE(loaded) << "the quick window's page never loaded";
  EXPECT_EQ(loaded->at("value"), "hidden") << "the second press did not hide the quick window";
  EXPECT_EQ(run_output({"xdotool", "search", "--onlyvisible", "--name", "^Быстрый вопрос"}), "");

  // The next press shows it again, with its page.
  run_output({"xdotool", "key", "alt+space"});
  auto quick = app->wait_for(
      [](const nlohmann::json& l) { return l.value("report", "") == "rendered" && l.value("window", "") == "quick"; },
      std::chrono::seconds(30));
  ASSERT_TRUE(quick) << "the third press did not show the quick window";
  EXPECT_EQ(quick->at("url"), "velmo-ui://localhost/quick.html");

  // Shown by the key, the window took the focus, so a press once it is painted hides it too.
  auto is_hidden = [](const nlohmann::json& l) {
    return l.value("report", "") == "visibility" && l.value("value", "") == "hidden";
  };
  auto earlier = std::ranges::count_if(app->lines(), is_hidden);
  run_output({"xdotool", "key", "alt+space"});
  auto hidden = app->wait_for([&](const nlohmann::json& l) { return is_hidden(l) && earlier-- == 0; },
                              std::chrono::seconds(30));
  EXPECT_TRUE(hidden) << "the fourth press did not hide the quick window";
}

} // namespace

namespace {

TEST(GtkEndToEnd, WindowStateIsWrittenAtExitAndRestoredWithoutTheQuickWindow) {
  // The page opens the quick window before it ends the application.
  std::map<std::string, std::string> env{{"VELMO_E2E_EXIT", "1"}};
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data, nullptr);
  std::filesystem::path file = std::filesystem::path(data) / "app.velmo.desktop/.window-state.json";

  {
    auto first = AppProcess::start({}, env);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->wait_for_report("geometry"));
    auto ended = first->child().wait({}, std::chrono::seconds(20));
    ASSERT_TRUE(ended.success());
  }
  auto saved = nlohmann::json::parse(velmo::testing::read_file(file), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << file;
  EXPECT_FALSE(saved.contains("quick"));
  ASSERT_TRUE(saved.contains("main"));
  EXPECT_GT(saved["main"]["width"], 0);
  EXPECT_GT(saved["main"]["height"], 0);
  EXPECT_FALSE(saved["main"].contains("visible"));

  saved["main"]["width"] = 800;
  saved["main"]["height"] = 600;
  velmo::testing::write_file(file, saved.dump());
  auto second = AppProcess::start({}, env);
  ASSERT_TRUE(second);
  auto geometry = second->wait_for_report("geometry");
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->at("value").at("value"), (nlohmann::json{{"width", 800}, {"height", 600}})) << geometry->dump();
}

} // namespace

namespace {

TEST(GtkEndToEnd, DownloadGoesWhereTheWindowsHandlerSays) {
  const std::string bytes("\x01\x02binary\x00data", 13);
  velmo::testing::FakeHttpServer server([&](httplib::Server& routes) {
    routes.Get("/data.bin", [&](const httplib::Request&, httplib::Response& response) {
      response.set_header("Content-Disposition", "attachment; filename=\"data.bin\"");
      response.set_content(bytes, "application/octet-stream");
    });
  });
  TempDir downloads;
  auto app = AppProcess::start({}, {{"VELMO_E2E_PORT", std::to_string(server.port())},
                                    {"VELMO_E2E_DOWNLOADS", downloads.path().string()}});
  ASSERT_TRUE(app);
  auto requested = app->wait_for([](const nlohmann::json& l) { return is_event(l, "download-requested"); });
  ASSERT_TRUE(requested);
  EXPECT_EQ(requested->at("destination"), (downloads / "data.bin").string());
  auto finished = app->wait_for([](const nlohmann::json& l) { return is_event(l, "download-finished"); });
  ASSERT_TRUE(finished);
  EXPECT_TRUE(finished->at("success").get<bool>()) << finished->dump();
  EXPECT_EQ(finished->at("path"), (downloads / "data.bin").string());
  EXPECT_EQ(velmo::testing::read_file(downloads / "data.bin"), bytes);
}

} // namespace
