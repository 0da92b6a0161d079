// The permission mode of a chat and of its running turn: how much the agent may do unasked.
#pragma once

#include <string_view>

namespace velmo {

enum class PermissionMode { default_mode, accept_edits, bypass, guarded, plan };

// The name used in chat files, turn options, commands and events.
constexpr std::string_view wire_name(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::default_mode: return "default";
    case PermissionMode::accept_edits: return "acceptEdits";
    case PermissionMode::bypass: return "bypass";
    case PermissionMode::guarded: return "guarded";
    case PermissionMode::plan: return "plan";
  }
  return "default";
}

// The words that confirm an approved plan. Plan reads as default: an approved plan never stays
// in plan mode.
constexpr std::string_view mode_label(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::accept_edits: return "правки сами";
    case PermissionMode::bypass: return "без вопросов";
    case PermissionMode::guarded: return "сам, спросит при риске";
    case PermissionMode::default_mode:
    case PermissionMode::plan: return "спрашивать";
  }
  return "спрашивать";
}

// Exact, case-sensitive wire names; any other text, the empty one included, is default.
constexpr PermissionMode parse_permission_mode(std::string_view name) {
  for (PermissionMode mode : {PermissionMode::accept_edits, PermissionMode::bypass, PermissionMode::guarded,
                              PermissionMode::plan}) {
    if (wire_name(mode) == name) return mode;
  }
  return PermissionMode::default_mode;
}

}  // namespace velmo
