// Which of the shell's commands the interface's pages may call, and the check made on every call
// from a page. The table is fixed when the program is built and never changes while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.hpp"
#include "common/result.hpp"
#include "config/embedded.hpp"
#include "config/local_pages.hpp"

namespace velmo {

// The internal command by which a page fetches what waits on a channel; never refused.
inline constexpr std::string_view channel_fetch_command = "plugin:channel|fetch";

// A glob over window or web-view labels ('*', '?', '[...]'; case-sensitive), prepared once:
// a pattern without wildcards is answered by comparison.
class LabelPattern {
 public:
  explicit LabelPattern(std::string pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const { return m_pattern; }

 private:
  std::string m_pattern;
  bool m_literal;
};

enum class ContextKind { local, remote };

// Local: the application's own pages. Remote: pages whose address fits `url_pattern` (a glob).
struct GrantContext {
  ContextKind kind = ContextKind::local;
  std::string url_pattern;
};

struct CommandGrant {
  GrantContext context;
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<std::uint64_t> scope;
};

struct CommandScope {
  std::vector<JsonValue> allow;
  std::vector<JsonValue> deny;
};

// Who calls: the full command name, the calling window's and web view's labels, the page address.
struct PageCall {
  std::string_view command;
  std::string_view window;
  std::string_view webview;
  std::string_view url;
};

struct InterfacePermissions {
  // Whether the program's own commands need grants too.
  bool own_permission_list = false;
  // Full command name → its grants, in byte order of the name.
  std::map<std::string, std::vector<CommandGrant>, std::less<>> granted_commands;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> refused_commands;
  std::map<std::uint64_t, CommandScope> command_scopes;
  std::map<std::string, CommandScope> module_scopes;
  LocalPages local_pages = LocalPages::for_this_build();

  // Allows the call or fails with "Command {} not allowed by ACL" (the name as called).
  [[nodiscard]] Status check(const PageCall& call) const;
};

// The grant that the build derived from config/capabilities/interface.json, one CommandGrant per
// command, with the local pages of this build.
InterfacePermissions interface_permissions(const CapabilityTable& capability = interface_capability(),
                                           LocalPages local_pages = LocalPages::for_this_build());

}  // namespace velmo
