// End-to-end tests of the GTK back end: a real application on the desktop layer, a real web view
// under Xvfb, the real dispatcher with settings_get and the interface's permission check. Each
// case runs in its own GUI session (tests/support/gui/gui-session).
#include "desktop_gtk/app_process.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <atomic>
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
  TempDir assets;
  velmo::testing::write_file(assets / "probe.html", "<!doctype html><title>probe</title><p>attachment</p>");

  auto app = AppProcess::start({}, {{"VELMO_E2E_PORT", std::to_string(server.port())},
                                    {"VELMO_E2E_ASSETS", assets.path().string()}});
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

  // The dialogs add-on's page script: nothing is shown, confirm answers false, and both calls
  // are refused by the permission check.
  auto dialogs = app->wait_for_report("alert_confirm");
  ASSERT_TRUE(dialogs);
  EXPECT_EQ(dialogs->at("value").at("confirm"), false);
  for (const char* command : {"plugin:dialog|confirm", "plugin:dialog|message"}) {
    EXPECT_TRUE(app->wait_for([&](const nlohmann::json& l) { return is_event(l, "refused") && l["command"] == command; },
                              std::chrono::seconds(5)))
        << command;
  }

  // A page's Notification and a click on a link to a new target become refused add-on calls; the
  // link opens nowhere, and a script's window.open reaches the window's new-window rule only.
  auto links = app->wait_for_report("links");
  ASSERT_TRUE(links);
  EXPECT_EQ(links->at("value").at("opened"), true);
  EXPECT_EQ(links->at("value").at("url"), "velmo-ui://localhost/index.html");
  for (const char* command : {"plugin:notification|notify", "plugin:opener|open_url"}) {
    EXPECT_TRUE(app->wait_for([&](const nlohmann::json& l) { return is_event(l, "refused") && l["command"] == command; },
                              std::chrono::seconds(5)))
        << command;
  }
  auto popup = app->wait_for([](const nlohmann::json& l) { return is_event(l, "new-window"); }, std::chrono::seconds(5));
  ASSERT_TRUE(popup);
  EXPECT_EQ(popup->at("url"), "https://example.invalid/popup");
  for (const auto& line : app->lines()) {
    EXPECT_FALSE(is_event(line, "new-window") && line["url"] == "https://example.invalid/elsewhere") << line.dump();
  }

  // The attachment page asks for settings_get: refused before the dispatcher sees it.
  auto refused = app->wait_for([](const nlohmann::json& line) {
    return is_event(line, "refused") && line["command"] == "settings_get" &&
           line["url"].get<std::string>().starts_with("asset://localhost/");
  });
  ASSERT_TRUE(refused) << "the asset page's call was not refused";
  EXPECT_EQ(refused->at("error"), "Command settings_get not allowed by ACL");
  for (const auto& line : app->lines()) {
    bool from_asset = is_event(line, "call") && line["url"].get<std::string>().starts_with("asset:");
    EXPECT_FALSE(from_asset) << line.dump();
  }
  EXPECT_TRUE(app->wait_for([](const nlohmann::json& l) { return is_event(l, "tray") && l["ok"] == true; },
                            std::chrono::seconds(1)));
}

// The share of pixels close to a colour.
double share_near(const unsigned char* pixels, int count, int r, int g, int b, int distance) {
  int near = 0;
  for (int i = 0; i < count; ++i) {
    const unsigned char* p = pixels + std::size_t(i) * 3;
    if (std::abs(p[0] - r) + std::abs(p[1] - g) + std::abs(p[2] - b) <= distance) ++near;
  }
  return double(near) / count;
}

TEST(GtkEndToEnd, ScreenshotOfTheMainWindowShowsTheEmbeddedPage) {
  auto app = AppProcess::start({});
  ASSERT_TRUE(app);
  auto rendered = app->wait_for_report("rendered");
  ASSERT_TRUE(rendered) << "the page never rendered";
  auto xid = rendered->at("xid").get<unsigned long>();
  ASSERT_NE(xid, 0u);

  std::string shot = std::string(VELMO_TEST_BUILD_DIR) + "/gtk-main-window.png";
  std::string output = run_output({"import", "-window", std::to_string(xid), shot});
  int width = 0, height = 0, channels = 0;
  unsigned char* pixels = stbi_load(shot.c_str(), &width, &height, &channels, 3);
  ASSERT_NE(pixels, nullptr) << "no screenshot: " << output;
  int count = width * height;
  // The page's heading is drawn in the interface's accent colour on its light background; a blank
  // or unpainted window has neither.
  double accent = share_near(pixels, count, 0x6c, 0x4c, 0xe6, 90);
  double background = share_near(pixels, count, 0xff, 0xff, 0xff, 6);
  stbi_image_free(pixels);
  EXPECT_GT(accent, 0.0005) << "no heading in " << shot;
  EXPECT_GT(background, 0.5) << "no page background in " << shot;
}

TEST(GtkEndToEnd, NotificationReachesTheSessionNotificationService) {
  auto app = AppProcess::start({}, {{"VELMO_E2E_NOTIFY", "1"}});
  ASSERT_TRUE(app);
  auto shown = app->wait_for([](const nlohmann::json& l) { return is_event(l, "notification"); });
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->at("ok").get<bool>()) << shown->dump();
  std::string calls = run_output({"gdbus", "call", "--session", "-d", "org.freedesktop.Notifications", "-o",
                                  "/org/freedesktop/Notifications", "-m", "org.freedesktop.DBus.Mock.GetCalls"});
  EXPECT_NE(calls.find("Notify"), std::string::npos) << calls;
  EXPECT_NE(calls.find("Вельмо"), std::string::npos) << calls;
}

TEST(GtkEndToEnd, GlobalShortcutIsGrabbedAndPressed) {
  auto app = AppProcess::start({}, {{"VELMO_E2E_SHORTCUT", "1"}});
  ASSERT_TRUE(app);
  auto registered = app->wait_for([](const nlohmann::json& l) { return is_event(l, "shortcut-registration"); });
  ASSERT_TRUE(registered);
  ASSERT_TRUE(registered->at("ok").get<bool>()) << registered->dump();
  ASSERT_TRUE(app->wait_for([](const nlohmann::json& l) { return is_event(l, "started"); }));
  run_output({"xdotool", "key", "alt+space"});
  auto pressed = app->wait_for([](const nlohmann::json& l) { return is_event(l, "shortcut"); }, std::chrono::seconds(10));
  ASSERT_TRUE(pressed);
  EXPECT_EQ(pressed->at("key"), "Alt+Space");
  EXPECT_EQ(pressed->at("pressed"), true);
}

} // namespace

namespace {

TEST(GtkEndToEnd, WindowStateIsWrittenAtExitAndRestoredWithoutTheQuickWindow) {
  TempDir assets;
  velmo::testing::write_file(assets / "probe.html", "<!doctype html><p>attachment</p>");
  std::map<std::string, std::string> env{{"VELMO_E2E_EXIT", "1"}, {"VELMO_E2E_ASSETS", assets.path().string()}};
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
  EXPECT_EQ(saved["main"]["width"], 900);
  EXPECT_EQ(saved["main"]["height"], 640);
  EXPECT_FALSE(saved["main"].contains("visible"));

  saved["main"]["width"] = 700;
  saved["main"]["height"] = 500;
  velmo::testing::write_file(file, saved.dump());
  auto second = AppProcess::start({}, env);
  ASSERT_TRUE(second);
  auto geometry = second->wait_for_report("geometry");
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->at("value").at("value"), (nlohmann::json{{"width", 700}, {"height", 500}})) << geometry->dump();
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
