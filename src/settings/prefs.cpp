/*
 * Checks values coming from JSON before they enter the Prefs record, and turns the record back
 * into JSON. apply_pref is the gate: it refuses unknown keys, treats null as a reset, and hands
 * other values to the rule of the named member, which reports a refusal as a message.
 * prefs_from_json starts from the defaults and passes each member of an object through that gate,
 * while serialize_prefs builds an object under the same keys. Nothing is remembered between calls;
 * the only state changed is the record the caller passes in.
 */
#include "settings/prefs.hpp"

#include "common/utf8.hpp"
#include "storage/storage.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <optional>

namespace velmo {

using nlohmann::json;

namespace {

// Limits named Chars are compared with utf8_char_count, the one named Bytes with size(). A text of
// 300 Cyrillic letters takes 600 bytes and still fits kMaxModelChars.
constexpr std::size_t kMaxModelChars = 300;
constexpr std::size_t kMaxFavorites = 200;
constexpr std::size_t kMaxFavoriteChars = 300;
constexpr std::size_t kMaxGroups = 100;
constexpr std::size_t kMaxGroupIdBytes = 40;
constexpr std::size_t kMaxGroupNameChars = 60;
constexpr std::size_t kMaxAcceleratorChars = 40;

// Shared by apply_groups, for a value that is no array, and group_list_error, for an element that
// cannot be read, so both cases report the same text.
constexpr std::string_view kGroupListMessage = "настройка «groups»: ожидался список {id, name, color}";

// ---- Unicode text ----

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Works on whole code points from both ends, so a multi-byte space such as U+00A0 goes as a unit
// and no letter is cut. Bytes that do not decode end the trim on their side and stay in the text.
std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto decoded = utf8_decode(text, begin);
    if (!decoded || !is_unicode_white_space(decoded->code_point)) break;
    begin += decoded->length;
  }
  std::size_t end = text.size();
  // Bounded by begin rather than 0: for a text of nothing but white space the first loop has
  // already reached the end, so this one does not run and the result is empty.
  while (end > begin) {
    auto decoded = utf8_decode_before(text, end);
    if (!decoded || !is_unicode_white_space(decoded->code_point)) break;
    end -= decoded->length;
  }
  return std::string(text.substr(begin, end - begin));
}

// Compares exactly, case included: "Projects" does not match "projects".
bool is_one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// ---- member rules ----

struct BooleanMember {
  std::string_view key;
  bool Prefs::*member;
};

// is_member, reset_member and apply_pref all reach the boolean members through this table, so a
// row here covers all three. serialize_prefs does not use it and needs its own line for a new
// member.
constexpr BooleanMember kBooleanMembers[] = {
    {"shortcut", &Prefs::shortcut},
    {"trayHintShown", &Prefs::trayHintShown},
    {"sidebar", &Prefs::sidebar},
    {"memory", &Prefs::memory},
    {"showReasoning", &Prefs::showReasoning},
    {"groupExplore", &Prefs::groupExplore},
    {"groupCommands", &Prefs::groupCommands},
    {"notifications", &Prefs::notifications},
    {"codeWrap", &Prefs::codeWrap},
    {"codeLineNumbers", &Prefs::codeLineNumbers},
    {"keepAwake", &Prefs::keepAwake},
    {"notificationSound", &Prefs::notificationSound},
    {"computerUse", &Prefs::computerUse},
};

// The pointer refers to the constant table and stays valid for the whole run. Null tells the
// caller to go on to the members handled by name.
const BooleanMember* find_boolean_member(std::string_view key) {
  for (const auto& row : kBooleanMembers)
    if (row.key == key) return &row;
  return nullptr;
}

Status apply_theme(Prefs& prefs, const json& value) {
  static constexpr std::pair<std::string_view, Theme> kThemes[] = {
      {"system", Theme::system}, {"light", Theme::light}, {"dark", Theme::dark}};
  if (value.is_string()) {
    const auto& word = value.get_ref<const std::string&>();
    // The theme is written only on a match. A non-string value and an unknown word both end at the
    // one refusal below, with the old theme kept.
    for (auto [name, theme] : kThemes) {
      if (word == name) {
        prefs.theme = theme;
        return {};
      }
    }
  }
  return fail("настройка «theme»: system, light или dark");
}

// Whether apply_model_text stores the text as given (model) or without the white space around it
// (subagentModel).
enum class Blanks { keep, trim };

// A text of at most 300 characters, counted before any trimming.
Status apply_model_text(std::string& member, std::string_view key, const json& value, Blanks blanks) {
  if (!value.is_string()) return fail(fmt::format("настройка «{}»: ожидалась строка", key));
  const auto& text = value.get_ref<const std::string&>();
  // A text of 299 letters followed by two spaces counts as 301 and is refused, even where trimming
  // would have brought it under the limit.
  if (utf8_char_count(text) > kMaxModelChars) return fail(fmt::format("настройка «{}»: слишком длинная строка", key));
  member = blanks == Blanks::trim ? trim_white_space(text) : text;
  return {};
}

// A chat's id, or the empty text for none.
Status apply_chat_id(std::string& member, std::string_view key, const json& value) {
  if (!value.is_string()) return fail(fmt::format("настройка «{}»: ожидалась строка", key));
  const auto& text = value.get_ref<const std::string&>();
  if (!text.empty() && !is_valid_id(text)) return fail(fmt::format("настройка «{}»: ожидался id чата", key));
  member = text;
  return {};
}

Status apply_word(std::string& member, const json& value, std::initializer_list<std::string_view> words,
                  std::string_view message) {
  // The type test has to come first, because get_ref throws when the value holds another type. The
  // member is assigned only after both tests, so a refusal keeps the old word.
  if (!value.is_string() || !is_one_of(value.get_ref<const std::string&>(), words)) return fail(std::string(message));
  member = value.get<std::string>();
  return {};
}

// std::round takes halves away from zero whatever the current rounding mode is: 12.5 gives 13,
// where rounding to even would give 12.
double round_half_away(double v) { return std::round(v); }

Status apply_zoom(Prefs& prefs, const json& value) {
  if (!value.is_number()) return fail("настройка «zoom»: ожидалось число");
  // A number out of range is pulled to the nearest limit, not refused: 5 becomes 1.6. The next
  // line then rounds to two decimals, so 1.234 becomes 123.4, then 123, then 1.23. Both limits
  // have one decimal, so rounding cannot leave the range.
  double v = std::clamp(value.get<double>(), 0.7, 1.6);
  prefs.zoom = round_half_away(v * 100.0) / 100.0;
  return {};
}

Status apply_code_font_size(Prefs& prefs, const json& value) {
  if (!value.is_number()) return fail("настройка «codeFontSize»: ожидалось число");
  // Rounded first, then limited: 13.5 gives 14, 10.4 gives 10 and then 11, and 100 gives 20. The
  // limits also make the cast below well defined, since converting a negative or huge double to an
  // unsigned integer is not.
  double v = std::clamp(round_half_away(value.get<double>()), 11.0, 20.0);
  prefs.codeFontSize = static_cast<std::uint32_t>(v);
  return {};
}

// Only an integer written without sign, fraction or exponent. The parser keeps such a literal
// as an unsigned number; a positive signed one can only have been built in code, never written
// with a sign, since JSON has no "+".
std::optional<std::uint64_t> unsigned_integer_literal(const json& value) {
  // Tested before the signed case because is_number_integer is true for unsigned numbers too, and
  // a value above the signed 64-bit range must not be read as int64_t.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A literal "-0" is parsed as a signed zero, so the test for a positive value turns it away
  // along with the negative numbers.
  if (value.is_number_integer() && value.get<std::int64_t>() > 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

Status apply_auto_archive_days(Prefs& prefs, const json& value) {
  auto days = unsigned_integer_literal(value);
  // The empty optional is tested first, which makes the dereferences after it valid. There is no
  // rounding to the nearest choice: 5 is refused, and so is 7.0, because a literal with a fraction
  // is a floating-point value.
  if (!days || !(*days == 0 || *days == 3 || *days == 7 || *days == 14 || *days == 30))
    return fail("настройка «autoArchiveDays»: 0, 3, 7, 14 или 30");
  prefs.autoArchiveDays = static_cast<std::uint32_t>(*days);
  return {};
}

// Applies one toggle; `key` is a member of the toggles object.
Status apply_toggle(Toggles& toggles, const std::string& key, const json& value) {
  // Taken from the initializers in Toggles, so a null restores mode "default", thinking true and
  // webSearch false without those values being repeated here.
  const Toggles defaults;
  if (key == "mode") {
    if (value.is_null()) {
      toggles.mode = defaults.mode;
      return {};
    }
    if (value.is_string() &&
        is_one_of(value.get_ref<const std::string&>(), {"default", "acceptEdits", "guarded", "bypass", "plan"})) {
      toggles.mode = value.get<std::string>();
      return {};
    }
    return fail("переключатель «mode»: ожидалось default, acceptEdits, guarded, bypass или plan");
  }
  // "mode" has returned by now, so a null pointer can only mean an unknown name. That is checked
  // before the value is looked at, so an unknown toggle is refused even with a null value.
  bool* flag = key == "thinking" ? &toggles.thinking : key == "webSearch" ? &toggles.webSearch : nullptr;
  if (!flag) return fail(fmt::format("неизвестный переключатель «{}»", key));
  if (value.is_null()) {
    *flag = key == "thinking" ? defaults.thinking : defaults.webSearch;
    return {};
  }
  if (!value.is_boolean()) return fail(fmt::format("переключатель «{}»: ожидалось true или false", key));
  *flag = value.get<bool>();
  return {};
}

// Members are applied in ascending byte order of their keys (the order of a json object) and
// written at once; the first refusal ends the member.
Status apply_toggles(Prefs& prefs, const json& value) {
  if (!value.is_object()) return fail("настройка «toggles»: ожидался объект {webSearch, thinking, mode}");
  // For {"mode":"plan","thinking":1,"webSearch":true} the mode becomes plan, thinking is refused,
  // and webSearch is not reached.
  for (const auto& [key, member] : value.items()) TRY(apply_toggle(prefs.toggles, key, member));
  return {};
}

// The table of default accelerators doubles as the list of commands that may be rebound; adding a
// row there is what makes a command acceptable here.
bool is_accelerator_command(std::string_view id) {
  return std::any_of(default_accelerators.begin(), default_accelerators.end(),
                     [&](const Accelerator& row) { return row.command == id; });
}

Status apply_keybinding(std::map<std::string, std::string>& keybindings, const std::string& id, const json& value) {
  if (!is_accelerator_command(id)) return fail(fmt::format("неизвестная команда «{}»", id));
  // Null and the empty text differ. Null removes the entry, so keybinding_or_default goes back to
  // its fallback; an empty text passes the length test, is stored, and means that the command has
  // no accelerator.
  if (value.is_null()) {
    keybindings.erase(id);
    return {};
  }
  // Only type and length are checked. The text is not parsed here, so a stored binding may still
  // turn out to be unusable when the menu is built.
  if (!value.is_string() || utf8_char_count(value.get_ref<const std::string&>()) > kMaxAcceleratorChars)
    return fail(fmt::format("клавиши «{}»: ожидалась строка вида CmdOrCtrl+Shift+K", id));
  keybindings[id] = value.get<std::string>();
  return {};
}

// Merged into the existing map entry by entry in ascending id order; the first refusal ends the
// member with the entries before it kept.
Status apply_keybindings(Prefs& prefs, const json& value) {
  if (!value.is_object()) return fail("настройка «keybindings»: ожидался объект {команда: клавиши}");
  for (const auto& [id, accelerator] : value.items()) TRY(apply_keybinding(prefs.keybindings, id, accelerator));
  return {};
}

// The whole list is built aside and replaces the old one only when every element passes.
Status apply_favorites(Prefs& prefs, const json& value) {
  constexpr std::string_view kNotList = "настройка «favorites»: ожидался список строк";
  if (!value.is_array()) return fail(std::string(kNotList));
  // Counted before repeats are dropped: 201 entries are refused even if they are all the same.
  if (value.size() > kMaxFavorites) return fail("настройка «favorites»: слишком много моделей");
  std::vector<std::string> favorites;
  for (const auto& element : value) {
    if (!element.is_string()) return fail(std::string(kNotList));
    const auto& text = element.get_ref<const std::string&>();
    if (utf8_char_count(text) > kMaxFavoriteChars) return fail("настройка «favorites»: слишком длинная строка");
    // The first occurrence keeps its place, so ["a","b","a"] is stored as a, b. Searching the list
    // for each element stays cheap because it holds at most 200 texts.
    if (std::find(favorites.begin(), favorites.end(), text) != favorites.end()) continue;
    favorites.push_back(text);
  }
  prefs.favorites = std::move(favorites);
  return {};
}

bool is_group_id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// The empty test is needed because all_of is true for an empty range. Only ASCII characters pass,
// so for an accepted id the byte limit is also a limit of 40 characters.
bool is_valid_group_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxGroupIdBytes && std::all_of(id.begin(), id.end(), is_group_id_byte);
}

// Expects a name that is already trimmed: it counts characters only, so a name made of spaces
// would pass if it came here untouched.
Status check_group(const ChatGroup& group) {
  if (!is_valid_group_id(group.id)) return fail("группа: неверный id");
  std::size_t name_chars = utf8_char_count(group.name);
  if (name_chars < 1 || name_chars > kMaxGroupNameChars) return fail("группа: название от 1 до 60 символов");
  if (!is_one_of(group.color, {"gray", "red", "orange", "yellow", "green", "blue", "purple"}))
    return fail("группа: цвет — gray, red, orange, yellow, green, blue или purple");
  return {};
}

// Built aside; the first refusal leaves the old list; a repeated id keeps the first group.
Status apply_groups(Prefs& prefs, const json& value) {
  if (!value.is_array()) return fail(std::string(kGroupListMessage));
  if (value.size() > kMaxGroups) return fail("настройка «groups»: слишком много групп");
  std::vector<ChatGroup> groups;
  for (const auto& element : value) {
    ChatGroup group = TRY(group_list_error(chat_group_from_json(element)));
    // Done before check_group so that the length limits apply to the name as it will be stored: "
    // " becomes empty and is refused, while 60 letters with spaces around them pass.
    group.name = trim_white_space(group.name);
    TRY(check_group(group));
    // Comes after check_group, so a repeated group with a bad color still refuses the whole list
    // instead of being skipped.
    if (has_group_id(groups, group.id)) continue;
    groups.push_back(std::move(group));
  }
  prefs.groups = std::move(groups);
  return {};
}

// A null sets the member to its default; `key` is known to be a member.
void reset_member(Prefs& prefs, std::string_view key) {
  // Keys missing from this chain are left as they are without an error, and apply_pref still
  // reports success, so each key that is_member accepts needs a branch here or a row in
  // kBooleanMembers. For toggles and keybindings the whole object is reset, not single entries.
  const Prefs defaults = default_prefs();
  if (const auto* flag = find_boolean_member(key)) {
    prefs.*(flag->member) = defaults.*(flag->member);
  } else if (key == "theme") {
    prefs.theme = defaults.theme;
  } else if (key == "model") {
    prefs.model = defaults.model;
  } else if (key == "toggles") {
    prefs.toggles = defaults.toggles;
  } else if (key == "sidebarView") {
    prefs.sidebarView = defaults.sidebarView;
  } else if (key == "favorites") {
    prefs.favorites = defaults.favorites;
  } else if (key == "interaction") {
    prefs.interaction = defaults.interaction;
  } else if (key == "zoom") {
    prefs.zoom = defaults.zoom;
  } else if (key == "codeFontSize") {
    prefs.codeFontSize = defaults.codeFontSize;
  } else if (key == "keybindings") {
    prefs.keybindings = defaults.keybindings;
  } else if (key == "groups") {
    prefs.groups = defaults.groups;
  } else if (key == "autoArchiveDays") {
    prefs.autoArchiveDays = defaults.autoArchiveDays;
  } else if (key == "subagentModel") {
    prefs.subagentModel = defaults.subagentModel;
  } else if (key == "lastChat") {
    prefs.lastChat = defaults.lastChat;
  }
}

// Decides what apply_pref lets through. The names listed here must have matching branches in
// reset_member and apply_pref, as neither of them reports a key it does not recognize.
bool is_member(std::string_view key) {
  return find_boolean_member(key) != nullptr ||
         is_one_of(key, {"theme", "model", "toggles", "sidebarView", "favorites", "interaction", "zoom", "codeFontSize",
                         "keybindings", "groups", "autoArchiveDays", "subagentModel", "lastChat"});
}

// The words have to stay equal to those in apply_theme, or a theme that was written would be
// refused on the next read and fall back to the default.
std::string_view theme_word(Theme theme) {
  switch (theme) {
    case Theme::system:
      return "system";
    case Theme::light:
      return "light";
    case Theme::dark:
      return "dark";
  }
  // Reached only if the value is none of the enumerators, which a cast could produce; the function
  // then still returns a word that apply_theme accepts.
  return "system";
}

// Tells a missing field from one of the wrong type. Direct callers of chat_group_from_json see
// this detail, while apply_groups replaces it through group_list_error.
Result<std::string> group_text_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(fmt::format("нет поля {}", key));
  if (!it->is_string()) return fail(fmt::format("поле {}: ожидалась строка", key));
  return it->get<std::string>();
}

}  // namespace

Prefs default_prefs() { return Prefs{}; }

Status apply_pref(Prefs& prefs, std::string_view key, const json& value) {
  // The order of the tests matters: an unknown key is refused even with null, and null is handled
  // before any type check, so it resets every known member whatever its type.
  if (!is_member(key)) return fail(fmt::format("неизвестная настройка «{}»", key));
  if (value.is_null()) {
    reset_member(prefs, key);
    return {};
  }
  if (const auto* flag = find_boolean_member(key)) {
    if (!value.is_boolean()) return fail(fmt::format("настройка «{}»: ожидалось true или false", key));
    prefs.*(flag->member) = value.get<bool>();
    return {};
  }
  if (key == "theme") return apply_theme(prefs, value);
  if (key == "model") return apply_model_text(prefs.model, key, value, Blanks::keep);
  if (key == "subagentModel") return apply_model_text(prefs.subagentModel, key, value, Blanks::trim);
  if (key == "lastChat") return apply_chat_id(prefs.lastChat, key, value);
  if (key == "sidebarView")
    return apply_word(prefs.sidebarView, value, {"projects", "time", "groups"},
                      "настройка «sidebarView»: ожидалось projects, time или groups");
  if (key == "interaction")
    return apply_word(prefs.interaction, value, {"queue", "steer"},
                      "настройка «interaction»: ожидалось queue или steer");
  if (key == "zoom") return apply_zoom(prefs, value);
  if (key == "codeFontSize") return apply_code_font_size(prefs, value);
  if (key == "autoArchiveDays") return apply_auto_archive_days(prefs, value);
  if (key == "toggles") return apply_toggles(prefs, value);
  if (key == "keybindings") return apply_keybindings(prefs, value);
  if (key == "favorites") return apply_favorites(prefs, value);
  // Relies on is_member having refused everything else. A key added there without a branch above
  // would end up here and be judged as a list of groups.
  return apply_groups(prefs, value);  // the last member left
}

Prefs prefs_from_json(const json& value) {
  Prefs prefs = default_prefs();
  if (!value.is_object()) return prefs;
  // A refusal is dropped on purpose so that one bad member does not cost the others. An object
  // member can still be taken in part: toggles {"mode":"plan","thinking":1} gives mode plan and
  // leaves thinking at its default.
  for (const auto& [key, member] : value.items()) (void)apply_pref(prefs, key, member);
  return prefs;
}

json serialize_prefs(const Prefs& prefs) {
  // Started as an array, and keybindings below as an object, because a default json value is null:
  // with no entries the output is then [] and {} instead of null.
  json groups = json::array();
  for (const auto& group : prefs.groups)
    groups.push_back({{"id", group.id}, {"name", group.name}, {"color", group.color}});
  json keybindings = json::object();
  for (const auto& [id, accelerator] : prefs.keybindings) keybindings[id] = accelerator;
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, which
  // is how both the record and the nested toggles get their form.
  return json{
      {"shortcut", prefs.shortcut},
      {"trayHintShown", prefs.trayHintShown},
      {"theme", theme_word(prefs.theme)},
      {"model", prefs.model},
      {"toggles",
       {{"webSearch", prefs.toggles.webSearch}, {"thinking", prefs.toggles.thinking}, {"mode", prefs.toggles.mode}}},
      {"sidebar", prefs.sidebar},
      {"sidebarView", prefs.sidebarView},
      {"memory", prefs.memory},
      {"favorites", prefs.favorites},
      {"showReasoning", prefs.showReasoning},
      {"groupExplore", prefs.groupExplore},
      {"groupCommands", prefs.groupCommands},
      {"notifications", prefs.notifications},
      {"interaction", prefs.interaction},
      {"zoom", prefs.zoom},
      {"codeFontSize", prefs.codeFontSize},
      {"codeWrap", prefs.codeWrap},
      {"codeLineNumbers", prefs.codeLineNumbers},
      {"keybindings", std::move(keybindings)},
      {"groups", std::move(groups)},
      {"keepAwake", prefs.keepAwake},
      {"notificationSound", prefs.notificationSound},
      {"autoArchiveDays", prefs.autoArchiveDays},
      {"computerUse", prefs.computerUse},
      {"subagentModel", prefs.subagentModel},
      {"lastChat", prefs.lastChat},
  };
}

Result<ChatGroup> chat_group_from_json(const json& value) {
  if (value.is_array()) {
    // The array form has no names, so position decides: ["g1","Work","blue"] gives id g1, name
    // Work and color blue. The exact size makes the three index accesses below valid.
    if (value.size() != 3) return fail(fmt::format("ожидалось 3 элемента, получено {}", value.size()));
    for (const auto& element : value)
      if (!element.is_string()) return fail("элемент группы: ожидалась строка");
    return ChatGroup{value[0].get<std::string>(), value[1].get<std::string>(), value[2].get<std::string>()};
  }
  if (!value.is_object()) return fail("ожидался объект группы");
  ChatGroup group;
  // Only presence and type are checked here, and the first missing or mistyped field ends the
  // read. Length, characters and color are left to check_group.
  group.id = TRY(group_text_member(value, "id"));
  group.name = TRY(group_text_member(value, "name"));
  group.color = TRY(group_text_member(value, "color"));
  return group;
}

// Lets a group that was read pass unchanged and swaps the text of any failure, so the user sees
// the expected form of the list and not the detail of one field.
Result<ChatGroup> group_list_error(Result<ChatGroup> group) {
  if (!group) return fail(std::string(kGroupListMessage));
  return group;
}

// Ids are compared byte for byte, so "a" and "A" are two different groups.
bool has_group_id(const std::vector<ChatGroup>& groups, std::string_view id) {
  return std::any_of(groups.begin(), groups.end(), [&](const ChatGroup& group) { return group.id == id; });
}

}  // namespace velmo
