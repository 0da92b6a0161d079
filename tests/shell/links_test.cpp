/*
 * Checks where an address ends up: kept in the app's window, handed to the system's opener, or
 * refused. The routing functions are first run directly against a recording opener, then through
 * the shell fixture, where the main window's page and the external-open call share the fake
 * backend's opener. Deep links take another path: they become `ui:command` events and leave their
 * route in the shell's pending_open. A second program start is checked to raise the window without
 * touching either.
 */
#include "shell/links.hpp"

#include "desktop/headless/fakes.hpp"
#include "support/shell_fixture.hpp"

#include <gtest/gtest.h>

namespace velmo {
namespace {

using Call = desktop::headless::RecordingOpener::Call;
using testing::ShellFixture;

// Builds the expected record of the opener's calls. Vectors compare item by item, so the order of
// the addresses counts as well.
std::vector<Call> opened(std::initializer_list<std::string_view> urls) {
  std::vector<Call> calls;
  for (auto url : urls) calls.push_back({Call::Kind::url, std::string(url)});
  return calls;
}

TEST(RouteNavigation, KeepsOwnPagesAndHandsTheRestOn) {
  struct Case {
    std::string_view url;
    bool allowed;
    // The address the opener should receive, or empty when it must not be called. With `allowed`
    // false and this empty, the address is dropped altogether.
    std::optional<std::string_view> opened;
  };
  const Url site = *parse_url("https://velmo.app");
  for (auto c : std::initializer_list<Case>{
           {"velmo-ui://localhost/index.html#/chat", true, std::nullopt},
           {"blob:velmo-ui://localhost/1234", true, std::nullopt},
           {"data:text/plain,hi", true, std::nullopt},
           {"about:blank", true, std::nullopt},
           {"https://velmo.app/pricing", true, std::nullopt},
           {"https://www.velmo.app/", true, std::nullopt},
           {"https://example.com/a?b", false, "https://example.com/a?b"},
           {"http://velmo.app/", false, "http://velmo.app/"},
           {"http://localhost:1420/", false, "http://localhost:1420/"},
           {"mailto:help@velmo.app", false, "mailto:help@velmo.app"},
           {"tel:+74951234567", false, "tel:+74951234567"},
           {"file:///etc/passwd", false, std::nullopt},
           {"asset://localhost/%2Fhome%2Fu%2Fa.html", false, std::nullopt},
           {"velmo://open/chat/1", false, std::nullopt},
           {"javascript:alert(1)", false, std::nullopt},
           {"/relative/path", false, std::nullopt},
           {"", false, std::nullopt},
       }) {
    // A new opener for each address, so the recorded calls can only come from this one.
    desktop::headless::RecordingOpener opener;
    EXPECT_EQ(route_navigation(site, opener, c.url), c.allowed) << c.url;
    auto want = c.opened ? opened({*c.opened}) : std::vector<Call>{};
    EXPECT_EQ(opener.calls(), want) << c.url;
  }
}

// An address that could not be opened outside must not load in the app's window instead.
TEST(RouteNavigation, OpenerFailureStillRefuses) {
  desktop::headless::RecordingOpener opener;
  opener.fail_with("нет браузера");
  EXPECT_FALSE(route_navigation(*parse_url("https://velmo.app"), opener, "https://example.com/"));
}

TEST(RouteNewWindow, OpensOnlyWebMailAndPhoneLinks) {
  desktop::headless::RecordingOpener opener;
  for (std::string_view url : {"https://example.com/", "https://velmo.app/x", "mailto:a@b.c", "tel:+1",
                               "file:///etc/passwd", "javascript:alert(1)", "asset://localhost/x", "not a url"}) {
    route_new_window(opener, url);
  }
  EXPECT_EQ(opener.calls(), opened({"https://example.com/", "https://velmo.app/x", "mailto:a@b.c", "tel:+1"}));
}

TEST(WebviewHandlers, MainWindowPageStaysOnTheSite) {
  ShellFixture f;
  auto page = f.main_page();
  EXPECT_TRUE(page.navigate("https://velmo.app/chat"));
  EXPECT_FALSE(page.navigate("https://example.com/"));
  EXPECT_FALSE(page.navigate("asset://localhost/%2Ftmp%2Fx.svg"));
  // The two refused navigations leave the window at its last allowed address, and only the web one
  // reaches the opener.
  EXPECT_EQ(f.window("main").url, "https://velmo.app/chat");
  EXPECT_EQ(f.backend().opener().calls(), opened({"https://example.com/"}));
}

TEST(OpenExternal, OpensWebMailAndPhoneLinksOnly) {
  ShellFixture f;
  auto app = f.app();
  for (std::string_view refused : {"ftp://x", "not a url", "file:///etc/passwd", "velmo://open", "javascript:x", ""}) {
    auto result = open_external(app, refused);
    ASSERT_FALSE(result) << refused;
    EXPECT_EQ(result.error(), "этот адрес приложение не открывает") << refused;
  }
  // The opener gets the parsed form, not the text as typed: scheme and host in lower case and the
  // default port 443 dropped, with path and query kept.
  EXPECT_TRUE(open_external(app, "HTTPS://Example.COM:443/a?b"));
  EXPECT_TRUE(open_external(app, "mailto:help@velmo.app"));
  EXPECT_EQ(f.backend().opener().calls(), opened({"https://example.com/a?b", "mailto:help@velmo.app"}));

  // A failure in the opener reaches the caller with its own text, distinct from the refusal
  // message above.
  f.backend().opener().fail_with("xdg-open не найден");
  auto failed = open_external(app, "tel:+1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "xdg-open не найден");
}

TEST(DeepLinks, RoutesOpenInTheMainWindowInOrder) {
  ShellFixture f;
  auto app = f.app();
  // Sent as an event and not by calling the handler, so the subscription is tested too. The web
  // address in the middle is skipped without stopping the link after it.
  ASSERT_TRUE(app.emit(desktop::deep_link_event,
                       nlohmann::json{"velmo://open/chat/1", "https://example.com/", "velmo://settings"}));
  std::vector<nlohmann::json> sent{{{"name", "open"}, {"path", "/chat/1"}}, {{"name", "open"}, {"path", "/settings"}}};
  EXPECT_EQ(f.events("ui:command"), sent);
  // Holds one route, so the later link replaces the earlier one.
  EXPECT_EQ(*app.state<Shell>().pending_open.lock(), "/settings");
  EXPECT_TRUE(f.window("main").visible);
}

TEST(DeepLinks, PayloadThatIsNoListOfUrlsChangesNothing) {
  ShellFixture f;
  auto app = f.app();
  // The first two lists begin with a usable link but contain one bad entry. The list is checked as
  // a whole before anything is routed, so that link must not open either.
  for (const nlohmann::json& payload :
       {nlohmann::json{"velmo://open/chat/1", 5}, nlohmann::json{"velmo://chat/1", "no url"},
        nlohmann::json("not json"), nlohmann::json::object(), nlohmann::json()}) {
    handle_deep_link_urls(app, payload);
  }
  EXPECT_TRUE(f.events("ui:command").empty());
  EXPECT_EQ(*app.state<Shell>().pending_open.lock(), std::nullopt);
  EXPECT_FALSE(f.window("main").visible);

  handle_deep_link_urls(app, nlohmann::json(R"(["velmo://chat/2"])"));  // the list as JSON text
  EXPECT_EQ(*app.state<Shell>().pending_open.lock(), "/chat/2");
}

TEST(SecondInstance, ShowsAndFocusesTheMainWindowOnly) {
  ShellFixture f;
  // The arguments contain a link, yet it must not be routed from here: no command is sent and
  // pending_open stays empty.
  on_second_instance(f.app(), {"velmo", "velmo://open/chat/9"}, "/tmp");
  auto main = f.window("main");
  EXPECT_TRUE(main.visible);
  EXPECT_TRUE(main.focused);
  EXPECT_EQ(*f.app().state<Shell>().pending_open.lock(), std::nullopt);
  EXPECT_TRUE(f.events("ui:command").empty());
}

}  // namespace
}  // namespace velmo
