// The per-call permission check of calls from pages.
#include "config/interface_permissions.hpp"

#include <fmt/format.h>
#include <fnmatch.h>

#include <algorithm>

namespace velmo {

namespace {

bool is_shell_command(std::string_view command) { return command.starts_with("plugin:"); }

// The backslash counts as a wildcard because fnmatch reads it as an escape, so such a pattern
// can't be compared byte for byte.
bool has_wildcard(std::string_view pattern) { return pattern.find_first_of("*?[\\") != std::string_view::npos; }

// Local and remote grants never overlap: a local page fits only local contexts, even when its
// address would match a remote glob.
bool context_matches(const GrantContext& context, bool local_page, std::string_view url) {
  if (context.kind == ContextKind::local) return local_page;
  if (local_page) return false;
  // With no flags set, '*' also runs across '/', so one star can span several path segments.
  return ::fnmatch(context.url_pattern.c_str(), std::string(url).c_str(), 0) == 0;
}

bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
  return std::ranges::any_of(patterns, [&](const LabelPattern& pattern) { return pattern.matches(label); });
}

// The grants listed for `command` whose context fits the page.
std::vector<const CommandGrant*> fitting(const std::map<std::string, std::vector<CommandGrant>, std::less<>>& table,
                                         std::string_view command, bool local_page, std::string_view url) {
  // The pointers lead into `table`, so they hold only while it stays unchanged.
  std::vector<const CommandGrant*> out;
  auto found = table.find(command);
  if (found == table.end()) return out;
  for (const CommandGrant& grant : found->second)
    if (context_matches(grant.context, local_page, url)) out.push_back(&grant);
  return out;
}

}  // namespace

// m_literal is computed from m_pattern, not from the moved-from parameter, so m_pattern must stay
// declared first.
LabelPattern::LabelPattern(std::string pattern) : m_pattern(std::move(pattern)), m_literal(!has_wildcard(m_pattern)) {}

bool LabelPattern::matches(std::string_view label) const {
  if (m_literal) return label == m_pattern;
  return ::fnmatch(m_pattern.c_str(), std::string(label).c_str(), 0) == 0;
}

Status InterfacePermissions::check(const PageCall& call) const {
  if (call.command == channel_fetch_command) return {};
  const bool local_page = local_pages.contains(call.url);
  // This exit comes before both tables are read, so an entry in refused_commands doesn't stop such
  // a call.
  if (local_page && !is_shell_command(call.command) && !own_permission_list) return {};

  const auto refusal = fail(fmt::format("Command {} not allowed by ACL", call.command));
  // A refusal outranks every grant and ignores the window and web-view labels.
  if (!fitting(refused_commands, call.command, local_page, call.url).empty()) return refusal;
  // One matching label, web view or window, is enough; a grant with both lists empty allows
  // nothing.
  for (const CommandGrant* grant : fitting(granted_commands, call.command, local_page, call.url))
    if (any_matches(grant->webviews, call.webview) || any_matches(grant->windows, call.window)) return {};
  return refusal;
}

InterfacePermissions interface_permissions(const CapabilityTable& capability, LocalPages local_pages) {
  // The context keeps its default, local, so these grants never admit a remote page.
  CommandGrant grant;
  for (std::string_view window : capability.windows) grant.windows.emplace_back(std::string(window));
  for (std::string_view webview : capability.webviews) grant.webviews.emplace_back(std::string(webview));

  InterfacePermissions permissions;
  permissions.local_pages = local_pages;
  for (std::string_view command : capability.commands) permissions.granted_commands[std::string(command)] = {grant};
  return permissions;
}

}  // namespace velmo
