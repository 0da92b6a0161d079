// The user's preferences: the record, its defaults, the rule that lets one JSON member into it,
// and its JSON form. Pure values: no file, no lock.
#pragma once

#include "common/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo {

enum class Theme { system, light, dark };

struct Toggles {
  bool webSearch = false;
  bool thinking = true;
  std::string mode = "default";

  friend bool operator==(const Toggles&, const Toggles&) = default;
};

// One chat group; a local chat names its group by `id`.
struct ChatGroup {
  std::string id;
  std::string name;
  std::string color;

  friend bool operator==(const ChatGroup&, const ChatGroup&) = default;
};

// Members in their declared order, which is also the order serialize_prefs builds them in.
struct Prefs {
  bool shortcut = true;
  bool trayHintShown = false;
  Theme theme = Theme::system;
  std::string model;
  Toggles toggles;
  bool sidebar = true;
  std::string sidebarView = "projects";
  bool memory = true;
  std::vector<std::string> favorites;
  bool showReasoning = true;
  bool groupExplore = true;
  bool groupCommands = true;
  bool notifications = true;
  std::string interaction = "queue";
  double zoom = 1.0;
  std::uint32_t codeFontSize = 13;
  bool codeWrap = false;
  bool codeLineNumbers = true;
  std::map<std::string, std::string> keybindings;  // command id -> accelerator text, unparsed
  std::vector<ChatGroup> groups;
  bool keepAwake = false;
  bool notificationSound = true;
  std::uint32_t autoArchiveDays = 0;
  bool computerUse = false;
  std::string subagentModel;
  std::string lastChat;  // the chat the main window showed last ("" for a new chat), opened again at start

  friend bool operator==(const Prefs&, const Prefs&) = default;
};

struct Accelerator {
  std::string_view command;
  std::string_view accelerator;
};

// The menu commands whose accelerator the user may change, in the order they are re-applied.
inline constexpr std::array<Accelerator, 14> default_accelerators{{
    {"new-chat", "CmdOrCtrl+N"},
    {"find", "CmdOrCtrl+F"},
    {"search", "CmdOrCtrl+K"},
    {"settings", "CmdOrCtrl+,"},
    {"sidebar", "CmdOrCtrl+\\"},
    {"terminal", "CmdOrCtrl+J"},
    {"changes", "CmdOrCtrl+Alt+B"},
    {"attach", "CmdOrCtrl+O"},
    {"screenshot", "CmdOrCtrl+Shift+2"},
    {"back", "CmdOrCtrl+["},
    {"forward", "CmdOrCtrl+]"},
    {"zoom-in", "CmdOrCtrl+="},
    {"zoom-out", "CmdOrCtrl+-"},
    {"zoom-reset", "CmdOrCtrl+0"},
}};

Prefs default_prefs();

// Applies one member to `prefs`. Refuses with the member's message; after a refusal `toggles`
// and `keybindings` keep the entries applied before it, every other member is unchanged. A
// caller that must not keep a partial change throws the record away.
[[nodiscard]] Status apply_pref(Prefs& prefs, std::string_view key, const nlohmann::json& value);

// The defaults with every member of `value` (when it is an object) that passes apply_pref
// applied in ascending key order; refused members are skipped silently.
Prefs prefs_from_json(const nlohmann::json& value);

// All 26 members, defaults included.
nlohmann::json serialize_prefs(const Prefs& prefs);

// Reads one group: an object with the text members id, name and color (others ignored), or an
// array of exactly three texts. Fails with a reader's description of what is wrong.
[[nodiscard]] Result<ChatGroup> chat_group_from_json(const nlohmann::json& value);

// The group, or for any reader error the message that the groups rule reports.
[[nodiscard]] Result<ChatGroup> group_list_error(Result<ChatGroup> group);

bool has_group_id(const std::vector<ChatGroup>& groups, std::string_view id);

}  // namespace velmo
