// The Browser tool through the tool dispatch of a turn, with Debian's chromium as the browser: a
// page picture goes to a model that sees pictures as "page.jpg", and to no other.
#include "agent/browser/browser.hpp"
#include "agent/mod/permissions.hpp"
#include "agent/tools/tool_result.hpp"
#include "runtime/task.hpp"
#include "support/chromium_wrapper.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"
#include "tests/agent/mod/gate_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <cstdio>
#include <future>

namespace browser_arm_test {
namespace {

using namespace velmo;
using nlohmann::json;
using tools::ToolOutput;
using velmo::testing::GateTurn;
using velmo::testing::PendingCall;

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
  // The result holds the picture; the page's own file is gone.
  EXPECT_FALSE(std::filesystem::exists(png)) << png;
  ASSERT_TRUE(shot.image);
  EXPECT_EQ(shot.image->name, "page.jpg");
  EXPECT_EQ(shot.image->mime, "image/jpeg");
  const std::string size = identify(shot.image->path);
  ASSERT_TRUE(size.starts_with("JPEG ")) << size;
  const std::string shown = size.substr(5);
  EXPECT_EQ(shot.text, fmt::format("Снимок страницы {} показан пользователю (файл {}). Снимок {}×{} приложен ниже.",
                                   site.url("/"), png, shown.substr(0, shown.find('x')),
                                   shown.substr(shown.find('x') + 1)));

  // The same chat's tab, with the model blind to pictures: the browser's text alone.
  turn.context.vision = false;
  ToolOutput blind = run_tool(turn, {{"action", "screenshot"}});
  EXPECT_TRUE(blind.text.ends_with("-2.png).")) << blind.text;
  EXPECT_FALSE(blind.image);
  EXPECT_TRUE(std::filesystem::exists(blind.meta["image"].get<std::string>())) << "the only copy was removed";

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

// Through the gate, as the model's calls come: an approval of one address covers the pages of
// that address, not another local service that a redirect leads to; guarded mode asks for this
// machine's addresses and offers only that host for "always"; plan mode reads pages but submits
// no form. Both servers
// listen on 127.0.0.1, the site and the "other local service" told apart by their ports.
TEST_F(BrowserArm, EachPageIsJudgedByTheAddressItIsAt) {
  std::atomic<int> posts = 0;
  velmo::testing::FakeHttpServer secret([&](httplib::Server& server) {
    server.Get("/secret", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<html><body>TOPSECRET</body></html>", "text/html");
    });
    server.Post("/secret", [&](const httplib::Request&, httplib::Response& response) {
      ++posts;
      response.set_content("<html><body>TOPSECRET posted</body></html>", "text/html");
    });
  });
  const std::string target = secret.url("/secret");
  velmo::testing::FakeHttpServer site([&](httplib::Server& server) {
    server.Get("/to-secret", [&](const httplib::Request&, httplib::Response& response) {
      response.set_redirect(target);
    });
    server.Get("/home", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<html><body>home page</body></html>", "text/html");
    });
    server.Get("/form", [&](const httplib::Request&, httplib::Response& response) {
      response.set_content("<html><body><form method=post action='" + target + "'><input name=q></form></body></html>",
                           "text/html");
    });
  });
  const auto open = [](const std::string& url) { return json{{"action", "open"}, {"url", url}}; };
  std::size_t asks = 0;

  struct Row {
    std::string url;
    std::string shown;  // empty: refused
  };
  const std::vector<Row> rows = {{site.url("/to-secret"), ""}, {site.url("/home"), "home page"}};
  // Default mode asks for the site; guarded mode asks for it too, as an address of this machine,
  // and offers only its host for "always". Either way the user allows that one open.
  const std::pair<PermissionMode, std::string> turns[] = {{PermissionMode::default_mode, "c1"},
                                                          {PermissionMode::guarded, "c2"}};
  for (const auto& [mode, chat] : turns) {
    GateTurn& turn = begin_turn(mode, chat, "m-" + chat);
    turn.context.browser = m_browser;
    for (const Row& row : rows) {
      SCOPED_TRACE(chat + " " + row.url);
      const std::string id = "o" + std::to_string(asks);
      PendingCall call = start_call(turn, tool_call(id, "Browser", open(row.url)));
      const json request = wait_for_ask(++asks);
      EXPECT_EQ(request["rule"], "Browser(127.0.0.1)");
      if (mode == PermissionMode::guarded) {
        EXPECT_EQ(request["why"], "адрес этого компьютера или внутренней сети в браузере (127.0.0.1)");
      }
      answer(chat, id, {{"decision", "allow"}});
      ToolOutput output = call.get();
      EXPECT_EQ(output.text.find("TOPSECRET"), std::string::npos) << output.text;
      EXPECT_EQ(output.is_error, row.shown.empty()) << output.text;
      if (row.shown.empty()) {
        EXPECT_TRUE(output.text.starts_with("Браузер оказался на " + target)) << output.text;
      } else {
        EXPECT_NE(output.text.find(row.shown), std::string::npos) << output.text;
      }
    }
  }

  // Plan mode, the site allowed by a rule: reading goes on, the form is not submitted.
  GateTurn& plan = begin_turn(PermissionMode::plan, "c3", "m3");
  plan.context.browser = m_browser;
  plan.context.allow_rules = {"Browser(127.0.0.1)"};
  ToolOutput form = call_now(plan, tool_call("p1", "Browser", open(site.url("/form"))));
  EXPECT_FALSE(form.is_error) << form.text;
  const json submit = {{"action", "type"}, {"index", 1}, {"text", "x"}, {"submit", true}};
  ToolOutput typed = call_now(plan, tool_call("p2", "Browser", submit));
  EXPECT_EQ(typed.text, kPlanRefusalForBrowser);
  EXPECT_TRUE(typed.is_error);
  ToolOutput clicked = call_now(plan, tool_call("p3", "Browser", {{"action", "click"}, {"index", 1}}));
  EXPECT_EQ(clicked.text, kPlanRefusalForBrowser);
  ToolOutput looked = call_now(plan, tool_call("p4", "Browser", {{"action", "snapshot"}}));
  EXPECT_FALSE(looked.is_error) << looked.text;
  EXPECT_EQ(posts.load(), 0);
  EXPECT_EQ(agent_events("ask").size(), asks) << "a call was asked about unexpectedly";
}

}  // namespace
}  // namespace browser_arm_test
