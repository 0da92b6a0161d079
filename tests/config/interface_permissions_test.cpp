/*
 * Checks which commands a page may call, given the command name, the window and web-view labels
 * and the page's address. The first tests take the built-in grant, count its entries and run a
 * table of calls through check(), which yields a value when the call may go ahead and a refusal
 * message otherwise. Later tests fill in the permissions by hand to reach rules the built-in grant
 * doesn't use: refusals, web-view patterns and remote contexts. Whether an address counts as local
 * depends on LocalPages, which is told how to treat the development server.
 */
#include "config/interface_permissions.hpp"

#include <gtest/gtest.h>

using velmo::DevServer;
using velmo::InterfacePermissions;
using velmo::LocalPages;
using velmo::PageCall;

namespace {

constexpr const char* main_page = "velmo-ui://localhost/index.html";
constexpr const char* quick_page = "velmo-ui://localhost/quick.html";

// The refusal text is compared in full, so a change of wording in check() fails the tests that use
// this.
std::string refusal(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }

TEST(InterfacePermissions, GrantsExactlyTheNinetyNineCommandsToMainAndQuick) {
  const InterfacePermissions permissions = velmo::interface_permissions();
  // While this flag is false, the program's own commands need no grant; the last test of the group
  // turns it on.
  EXPECT_FALSE(permissions.own_permission_list);
  EXPECT_EQ(permissions.granted_commands.size(), 99u);
  EXPECT_TRUE(permissions.refused_commands.empty());
  EXPECT_TRUE(permissions.command_scopes.empty());
  EXPECT_TRUE(permissions.module_scopes.empty());

  std::map<std::string, int> per_module;
  for (const auto& [name, grants] : permissions.granted_commands) {
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    // "plugin:" is 7 characters long, so the module name runs from there to the bar: in
    // "plugin:window|title" the bar is at 13, and 13 - 7 = 6 characters give "window".
    per_module[name.substr(7, name.find('|') - 7)]++;
    // An ASSERT rather than an EXPECT, because front() on an empty list would be undefined; the
    // size check on the windows guards the indexing in the same way.
    ASSERT_EQ(grants.size(), 1u) << name;
    const velmo::CommandGrant& grant = grants.front();
    EXPECT_EQ(grant.context.kind, velmo::ContextKind::local) << name;
    ASSERT_EQ(grant.windows.size(), 2u) << name;
    EXPECT_EQ(grant.windows[0].text(), "main");
    EXPECT_EQ(grant.windows[1].text(), "quick");
    EXPECT_TRUE(grant.webviews.empty()) << name;
    EXPECT_FALSE(grant.scope.has_value()) << name;
  }
  // The counts add up to the 99 checked above, so a command moved from one module to another shows
  // up here although the total stays the same.
  EXPECT_EQ(per_module, (std::map<std::string, int>{{"app", 8},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"tray", 12},
                                                    {"webview", 4},
                                                    {"window", 35}}));
}

// One row of a call table. Both table tests below use it; what they pass as the web-view label
// differs and is not part of the row.
struct Call {
  const char* command;
  const char* window;
  const char* url;
  bool allowed;
};

TEST(InterfacePermissions, ChecksEachCallByNameWindowAndPage) {
  const InterfacePermissions permissions =
      velmo::interface_permissions(velmo::interface_capability(), LocalPages(DevServer::remote));
  const Call calls[] = {
      // granted shell commands from the two windows' own pages
      {"plugin:window|start_dragging", "main", main_page, true},
      {"plugin:window|start_dragging", "quick", quick_page, true},
      {"plugin:window|internal_toggle_maximize", "main", main_page, true},
      {"plugin:window|set_badge_count", "main", main_page, true},
      {"plugin:event|listen", "quick", quick_page, true},
      // shell commands outside the table, add-on commands
      {"plugin:window|set_size", "main", main_page, false},
      {"plugin:window|set_size", "quick", quick_page, false},
      {"plugin:window|create", "main", main_page, false},
      {"plugin:webview|create_webview", "main", main_page, false},
      {"plugin:opener|open_url", "main", main_page, false},
      {"plugin:opener|open_url", "quick", quick_page, false},
      {"plugin:updater|check", "main", main_page, false},
      // a granted command from a window without a grant, or spelled differently
      {"plugin:window|start_dragging", "other", main_page, false},
      {"plugin:window|start_dragging", "Main", main_page, false},
      {"plugin:window|start_dragging", "main-2", main_page, false},
      {"plugin:window|Start_dragging", "main", main_page, false},
      // granted commands from pages that are not the application's own
      {"plugin:window|start_dragging", "main", "https://velmo.app/", false},
      {"plugin:event|listen", "main", "asset://localhost/tmp/a.html", false},
      // the program's own commands: any window from a local page, nothing from elsewhere
      {"settings_get", "main", main_page, true},
      {"settings_get", "quick", quick_page, true},
      {"settings_get", "preview", "velmo-ui://localhost/index.html#/chat/1?x=2", true},
      {"settings_get", "main", "velmo-ui://localhost", true},
      {"settings_get", "main", "https://velmo.app/index.html", false},
      {"settings_get", "main", "asset://localhost/home/user/attachment.html", false},
      {"settings_get", "main", "http://asset.localhost/home/user/attachment.html", false},
      {"settings_get", "main", "http://localhost:1420/", false},  // the development server outside a development build
      {"settings_get", "main", "http://127.0.0.1:1420/index.html", false},
      {"settings_get", "main", "velmo-ui://localhost.evil.example/index.html", false},
      {"settings_get", "main", "velmo-ui://localhost:8080/index.html", false},
      {"settings_get", "main", "velmo-ui://user@localhost/index.html", false},
      {"settings_get", "main", "velmo-ui2://localhost/index.html", false},
      {"settings_get", "main", "velmo-ui:/localhost/index.html", false},
      {"settings_get", "main", "velmo-ui:///localhost/index.html", false},
      {"settings_get", "main", "VELMO-UI://localhost/index.html", true},  // a scheme has no case
      {"settings_get", "main", "about:blank", false},
      {"settings_get", "main", "data:text/html,hello", false},
      {"settings_get", "main", "", false},
  };
  for (const Call& call : calls) {
    // The window label is passed a second time as the web-view label, so "main" here means a
    // window and a web view both called "main".
    auto result = permissions.check(PageCall{call.command, call.window, call.window, call.url});
    if (call.allowed) {
      EXPECT_TRUE(result.has_value()) << call.command << " from " << call.window << " at " << call.url;
    } else {
      // The error may be read only when there is no value, so the test has to stop here if the
      // call was allowed.
      ASSERT_FALSE(result.has_value()) << call.command << " from " << call.window << " at " << call.url;
      EXPECT_EQ(result.error(), refusal(call.command));
    }
  }
}

TEST(InterfacePermissions, TheDevelopmentServerIsLocalOnlyInADevelopmentBuild) {
  // One and the same call goes through both checks, so the DevServer setting alone decides the
  // result.
  const PageCall call{"settings_get", "main", "main", "http://localhost:1420/index.html"};
  EXPECT_FALSE(velmo::interface_permissions(velmo::interface_capability(), LocalPages(DevServer::remote)).check(call));
  EXPECT_TRUE(velmo::interface_permissions(velmo::interface_capability(), LocalPages(DevServer::local)).check(call));
  // Only its own origin: another port or host stays remote.
  LocalPages dev(DevServer::local);
  // The origin is scheme, host and port together: port 1421 fails, and so does https on the right
  // port. Asset addresses stay remote too, even with the development server local.
  EXPECT_FALSE(dev.contains("http://localhost:1421/"));
  EXPECT_FALSE(dev.contains("https://localhost:1420/"));
  EXPECT_FALSE(dev.contains("asset://localhost/x"));
}

TEST(InterfacePermissions, TheChannelFetchCommandIsNeverRefused) {
  // With no grants to match, the command's name alone can let the call through, whether the
  // address is local, remote, an asset or empty.
  const InterfacePermissions none{};  // no grant at all
  for (const char* url : {main_page, "https://velmo.app/", "asset://localhost/x", ""})
    EXPECT_TRUE(none.check(PageCall{velmo::channel_fetch_command, "anything", "anything", url}).has_value()) << url;
}

// The rules of the check beyond what the built-in grant uses: refusals win over grants, web-view
// patterns, wildcards, remote contexts.
TEST(InterfacePermissions, RefusalsWebViewPatternsAndRemoteContexts) {
  InterfacePermissions permissions;
  permissions.local_pages = LocalPages(DevServer::remote);
  // Window and web-view patterns are alternatives: a match on either is enough. The star also
  // matches nothing, so "doc-" fits "doc-*", while the question mark stands for exactly one
  // character. Case counts, so "Doc-1" doesn't fit.
  velmo::CommandGrant local_windows{.context = {},
                                    .windows = {velmo::LabelPattern("doc-*")},
                                    .webviews = {velmo::LabelPattern("preview-?")},
                                    .scope = std::nullopt};
  // A remote grant is tied to a pattern for the page's address. It adds nothing for local pages,
  // so "main" is refused at the application's own page.
  velmo::CommandGrant remote_site{.context = {velmo::ContextKind::remote, "https://velmo.app/*"},
                                  .windows = {velmo::LabelPattern("main")},
                                  .webviews = {},
                                  .scope = std::nullopt};
  // Two grants on one command: a call needs to satisfy one of them in full. The window of one
  // can't be combined with the context of the other.
  permissions.granted_commands["plugin:window|title"] = {local_windows, remote_site};
  permissions.granted_commands["plugin:window|theme"] = {local_windows};
  // This command is granted just above and refused here. The refusal lists no window or web view
  // and still applies to "doc-1", so empty pattern lists in a refusal don't make it void.
  permissions.refused_commands["plugin:window|theme"] = {
      velmo::CommandGrant{.context = {}, .windows = {}, .webviews = {}, .scope = std::nullopt}};

  const Call calls[] = {
      {"plugin:window|title", "doc-1", main_page, true},
      {"plugin:window|title", "doc-", main_page, true},
      {"plugin:window|title", "Doc-1", main_page, false},
      {"plugin:window|title", "main", "https://velmo.app/chat", true},
      {"plugin:window|title", "main", "https://evil.example/velmo.app/", false},
      {"plugin:window|title", "main", main_page, false},   // the remote grant does not cover local pages
      {"plugin:window|theme", "doc-1", main_page, false},  // refused whatever the window
  };
  for (const Call& call : calls) {
    // "none" fits no web-view pattern, so the window label and the address alone decide these
    // rows.
    auto result = permissions.check(PageCall{call.command, call.window, "none", call.url});
    EXPECT_EQ(result.has_value(), call.allowed) << call.command << " from " << call.window << " at " << call.url;
  }
  // A web-view pattern alone is enough.
  EXPECT_TRUE(permissions.check(PageCall{"plugin:window|title", "other", "preview-7", main_page}).has_value());
  // "preview-17" has two characters where the pattern allows one, and the window "other" matches
  // nothing either.
  EXPECT_FALSE(permissions.check(PageCall{"plugin:window|title", "other", "preview-17", main_page}).has_value());
}

TEST(InterfacePermissions, OwnCommandsNeedGrantsWhenTheProgramDeclaresAPermissionList) {
  // Only the flag differs from the built-in permissions. The granted names there begin with
  // "plugin:", so settings_get has no grant to fall back on once one is required.
  InterfacePermissions permissions = velmo::interface_permissions();
  permissions.own_permission_list = true;
  auto result = permissions.check(PageCall{"settings_get", "main", "main", main_page});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), refusal("settings_get"));
}

}  // namespace
