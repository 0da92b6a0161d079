// The Browser tool through the tool dispatch of a turn, with Debian's chromium as the browser: a
// page picture goes to a model that sees pictures as "page.jpg", and to no other.
#include "agent/browser/browser.hpp"
#include "agent/tools/picture.hpp"
#include "runtime/task.hpp"
#include "support/chromium_wrapper.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"
#include "tests/agent/mod/gate_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <future>

namespace browser_arm_test {
namespace {

using namespace velmo;
using nlohmann::json;
using tools::ToolOutput;
using velmo::testing::GateTurn;

const bool kIgnoresSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// What ImageMagick's identify makes of a file: "{format} {width}x{height}".
std::string identify(const std::string& path) {
  std::string out;
  if (FILE* pipe = ::popen(fmt::format("identify -format '%m %wx%h' '{}' 2>&1", path).c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

class BrowserArm : public velmo::testing::GateTest {
 protected:
  void SetUp() override {
    GateTest::SetUp();
    velmo::testing::write_chromium_wrapper(home() / "bin/chromium");
    m_browser = std::make_shared<Browser>(m_program->data_dir() / "browser", std::vector{home() / "bin/chromium"});
  }
  void TearDown() override {
    GateTest::TearDown();
    browser_close(*m_browser);
  }

  ToolOutput run_tool(GateTurn& turn, const json& input) {
    return execute_tool(turn.context, *turn.host, turn.run->live, "b1", "Browser", input, turn.run->stop.get_token());
  }

  std::shared_ptr<Browser> m_browser;
};

TEST_F(BrowserArm, APagePictureIsAttachedOnlyForAModelThatSeesPictures) {
  velmo::testing::FakeHttpServer site([](httplib::Server& server) {
    server.Get("/", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<html><body><h1>Picture</h1></body></html>", "text/html");
    });
  });
  GateTurn& turn = begin_turn(PermissionMode::bypass);
  turn.context.browser = m_browser;
  turn.context.vision = true;
  ASSERT_FALSE(run_tool(turn, {{"action", "open"}, {"url", site.url("/")}}).is_error);

  ToolOutput shot = run_tool(turn, {{"action", "screenshot"}});
  ASSERT_FALSE(shot.is_error) << shot.text;
  const std::string png = shot.meta["image"].get<std::string>();
  Result<RgbImage> full = tools::decode_picture(velmo::testing::read_file(png));
  ASSERT_TRUE(full) << full.error();
  Result<tools::CompressedPicture> fitted = tools::compress_screenshot(*full);
  ASSERT_TRUE(fitted) << fitted.error();
  EXPECT_EQ(shot.text, fmt::format("Снимок страницы {} показан пользователю (файл {}). Снимок {}×{} приложен ниже.",
                                   site.url("/"), png, fitted->width, fitted->height));
  ASSERT_TRUE(shot.image);
  EXPECT_EQ(shot.image->name, "page.jpg");
  EXPECT_EQ(shot.image->mime, "image/jpeg");
  EXPECT_EQ(identify(shot.image->path), fmt::format("JPEG {}x{}", fitted->width, fitted->height));

  // The same chat's tab, with the model blind to pictures: the browser's text alone.
  turn.context.vision = false;
  ToolOutput blind = run_tool(turn, {{"action", "screenshot"}});
  EXPECT_TRUE(blind.text.ends_with("-2.png).")) << blind.text;
  EXPECT_FALSE(blind.image);

  turn.context.vision = true;
  ToolOutput failed = run_tool(turn, {{"action", "click"}});
  EXPECT_EQ(failed.text, "не задано поле «index» — номер элемента из snapshot");
  EXPECT_TRUE(failed.is_error);
  EXPECT_FALSE(failed.image);
}

// agent_stop of a chat whose call waits for a page that never finishes loading ends that call at
// once; the other chat's call, waiting for the browser meanwhile, then runs in its own tab.
TEST_F(BrowserArm, AStoppedChatLetsTheWaitingChatsCallRun) {
  velmo::testing::FakeHttpServer* held = nullptr;
  velmo::testing::FakeHttpServer site([&held](httplib::Server& server) {
    server.Get("/", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<html><head><title>Never done</title></head><body><img src='/hang'></body></html>",
                           "text/html");
    });
    server.Get("/hang", [&held](const httplib::Request&, httplib::Response& response) {
      held->hold(std::chrono::seconds(120));
      response.set_content("", "image/png");
    });
  });
  held = &site;
  GateTurn& first = begin_turn(PermissionMode::bypass, "c1", "m1");
  GateTurn& second = begin_turn(PermissionMode::bypass, "c2", "m2");
  first.context.browser = second.context.browser = m_browser;
  // The browser and both tabs are there before the race.
  ASSERT_FALSE(run_tool(first, {{"action", "snapshot"}}).is_error);
  ASSERT_FALSE(run_tool(second, {{"action", "snapshot"}}).is_error);

  auto loading = std::async(std::launch::async, [&] {
    return run_tool(first, {{"action", "open"}, {"url", site.url("/")}});
  });
  ASSERT_TRUE(site.wait_until_holding(std::chrono::seconds(30))) << "the page never asked for its picture";
  auto waiting = std::async(std::launch::async, [&] { return run_tool(second, {{"action", "snapshot"}}); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the second chat's call ran while the first held the browser";
  ok("agent_stop", {{"chatId", "c1"}});
  ASSERT_EQ(loading.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ToolOutput stopped = loading.get();
  EXPECT_TRUE(stopped.is_error);
  EXPECT_EQ(stopped.text, rt::Cancelled().what());
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ToolOutput other = waiting.get();
  EXPECT_FALSE(other.is_error) << other.text;
  EXPECT_EQ(other.meta["url"], "about:blank");
}

}  // namespace
}  // namespace browser_arm_test
