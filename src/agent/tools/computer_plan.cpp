/*
 * Turns an action name and its JSON input into a PlannedStep: the platform step to carry out and a
 * Russian sentence reporting it. Nothing is performed here, and the sentence is worded as if the
 * step were done, so it fits only after the step has run. plan_computer_action picks the planner;
 * points go through screenshot_point, held modifiers through parse_modifiers, and key presses
 * through parse_combination. The first failure ends the planning, so bad input gives an error text
 * and no partial step. The only shared data are constant tables, so calls do not affect each
 * other.
 */
#include "agent/tools/computer_plan.hpp"

#include "common/unicode.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace velmo::tools {

using platform::ClickStep;
using platform::DragStep;
using platform::Key;
using platform::KeyCombo;
using platform::KeysStep;
using platform::Modifier;
using platform::MouseButton;
using platform::MoveStep;
using platform::NamedKey;
using platform::ScrollStep;
using platform::ShotPoint;
using platform::TypeStep;

namespace {

using namespace std::string_view_literals;

// The list of names is written by hand, so an action added to kClicks or plan_computer_action has
// to be added here as well.
constexpr std::string_view kUnknownAction =
    "неизвестное действие «{}»: screenshot, left_click, right_click, "
    "middle_click, double_click, triple_click, "
    "mouse_move, left_click_drag, type, key, scroll, wait, cursor_position";
constexpr std::string_view kUnknownKey =
    "неизвестная клавиша «{}»: пиши как Return, Tab, Escape, Backspace, "
    "Delete, Space, Up, Down, Left, Right, Home, "
    "End, PageUp, PageDown, F1–F12, буква или цифра";

// Used when the amount is missing or is not an integer, such as 2.5 or "5".
constexpr int kDefaultScrollNotches = 3;
constexpr int kMaxScrollNotches = 30;

// Names are compared byte for byte with lowered input, so a table entry holding a capital letter
// would never match.
struct ModifierName {
  std::string_view name;
  Modifier modifier;
};

// Several platform words share one modifier: "win", "super" and "meta" all press command, as "cmd"
// does.
constexpr std::array kModifierNames = {
    ModifierName{"cmd", Modifier::command},     ModifierName{"command", Modifier::command},
    ModifierName{"⌘", Modifier::command},       ModifierName{"meta", Modifier::command},
    ModifierName{"super", Modifier::command},   ModifierName{"win", Modifier::command},
    ModifierName{"windows", Modifier::command}, ModifierName{"ctrl", Modifier::control},
    ModifierName{"control", Modifier::control}, ModifierName{"⌃", Modifier::control},
    ModifierName{"alt", Modifier::option},      ModifierName{"opt", Modifier::option},
    ModifierName{"option", Modifier::option},   ModifierName{"⌥", Modifier::option},
    ModifierName{"shift", Modifier::shift},     ModifierName{"⇧", Modifier::shift},
};

// As with the modifiers, names must be in lower case. "delete" and "del" stand for forward delete;
// erasing to the left is "backspace".
struct KeyName {
  std::string_view name;
  Key key;
};

// "plus" and "minus" are characters, typed as "+" and "-" would be.
constexpr std::array kKeyNames = {
    KeyName{"enter", NamedKey::return_key},
    KeyName{"return", NamedKey::return_key},
    KeyName{"↵", NamedKey::return_key},
    KeyName{"kp_enter", NamedKey::return_key},
    KeyName{"tab", NamedKey::tab},
    KeyName{"esc", NamedKey::escape},
    KeyName{"escape", NamedKey::escape},
    KeyName{"backspace", NamedKey::backspace},
    KeyName{"back_space", NamedKey::backspace},
    KeyName{"del", NamedKey::forward_delete},
    KeyName{"delete", NamedKey::forward_delete},
    KeyName{"forwarddelete", NamedKey::forward_delete},
    KeyName{"space", NamedKey::space},
    KeyName{"up", NamedKey::up},
    KeyName{"uparrow", NamedKey::up},
    KeyName{"arrowup", NamedKey::up},
    KeyName{"up_arrow", NamedKey::up},
    KeyName{"down", NamedKey::down},
    KeyName{"downarrow", NamedKey::down},
    KeyName{"arrowdown", NamedKey::down},
    KeyName{"down_arrow", NamedKey::down},
    KeyName{"left", NamedKey::left},
    KeyName{"leftarrow", NamedKey::left},
    KeyName{"arrowleft", NamedKey::left},
    KeyName{"left_arrow", NamedKey::left},
    KeyName{"right", NamedKey::right},
    KeyName{"rightarrow", NamedKey::right},
    KeyName{"arrowright", NamedKey::right},
    KeyName{"right_arrow", NamedKey::right},
    KeyName{"home", NamedKey::home},
    KeyName{"end", NamedKey::end},
    KeyName{"pageup", NamedKey::page_up},
    KeyName{"page_up", NamedKey::page_up},
    KeyName{"prior", NamedKey::page_up},
    KeyName{"pagedown", NamedKey::page_down},
    KeyName{"page_down", NamedKey::page_down},
    KeyName{"next", NamedKey::page_down},
    KeyName{"capslock", NamedKey::caps_lock},
    KeyName{"caps_lock", NamedKey::caps_lock},
    KeyName{"f1", NamedKey::f1},
    KeyName{"f2", NamedKey::f2},
    KeyName{"f3", NamedKey::f3},
    KeyName{"f4", NamedKey::f4},
    KeyName{"f5", NamedKey::f5},
    KeyName{"f6", NamedKey::f6},
    KeyName{"f7", NamedKey::f7},
    KeyName{"f8", NamedKey::f8},
    KeyName{"f9", NamedKey::f9},
    KeyName{"f10", NamedKey::f10},
    KeyName{"f11", NamedKey::f11},
    KeyName{"f12", NamedKey::f12},
    KeyName{"plus", platform::TypedChar{U'+'}},
    KeyName{"minus", platform::TypedChar{U'-'}},
};

// Expects a name already lowered by the caller; an unknown one gives none, so that combination_key
// can try it as a single character.
std::optional<Key> named_key(std::string_view lower_name) {
  for (const KeyName& entry : kKeyNames)
    if (entry.name == lower_name) return entry.key;
  return std::nullopt;
}

// Gives null both for a missing member and for an input that is not an object, so callers need one
// check. The pointer is good as long as `input` is.
const nlohmann::json* member(const nlohmann::json& input, std::string_view name) {
  if (!input.is_object()) return nullptr;
  auto found = input.find(name);
  return found == input.end() ? nullptr : &*found;
}

// A member that is missing or not a text reads as the empty text.
std::string_view text_member(const nlohmann::json& input, std::string_view name) {
  const nlohmann::json* value = member(input, name);
  return value && value->is_string() ? std::string_view(value->get_ref<const std::string&>()) : std::string_view();
}

// A number as a person writes it: whole values without a fraction or an exponent.
std::string number_text(double value) {
  // Below 1e15 a whole value fits long long with room to spare, so the cast is exact: 640.0 gives
  // "640". Larger or infinite values fail the second test and are formatted as doubles.
  if (std::nearbyint(value) == value && std::fabs(value) < 1e15)
    return fmt::format("{}", static_cast<long long>(value));
  return fmt::format("{}", value);
}

// The characters of `text` one by one; a byte that starts no well-formed character stands alone.
struct CharAt {
  // For a malformed byte this is the byte's own value, not a decoded character.
  char32_t code_point;
  std::size_t length;
};

// `at` must be below the text's size. The length is at least 1 even for a malformed byte, which
// keeps the loop in split_at_space moving forward.
CharAt char_at(std::string_view text, std::size_t at) {
  if (auto decoded = utf8_decode(text, at)) return {decoded->code_point, decoded->length};
  return {static_cast<unsigned char>(text[at]), 1};
}

// The runs of `text` between white space.
std::vector<std::string_view> split_at_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size();) {
    const CharAt c = char_at(text, at);
    if (is_unicode_space(c.code_point)) {
      // The test skips empty runs, so leading and doubled spaces yield nothing: " a  bc" gives "a"
      // and "bc".
      if (at > start) words.push_back(text.substr(start, at - start));
      start = at + c.length;
    }
    at += c.length;
  }
  // The last word has no space after it to close it, so it is added here.
  if (start < text.size()) words.push_back(text.substr(start));
  return words;
}

// Keeps empty pieces and returns at least one: "a++b" gives "a", "" and "b", and an empty text
// gives one empty piece. parse_combination relies on this when it takes the last piece.
std::vector<std::string_view> split_at_plus(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t plus = text.find('+'); plus != std::string_view::npos; plus = text.find('+', start)) {
    pieces.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

// The one character of `piece`, when it has exactly one.
std::optional<char32_t> single_char(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  const CharAt c = char_at(piece, 0);
  // A first character shorter than the piece means that more follows, so "ab" gives none while "é"
  // as one code point passes.
  if (c.length != piece.size()) return std::nullopt;
  return c.code_point;
}

// The tables come before the single character, because "⌘" and "↵" are one character long and
// would otherwise be typed as text. A modifier is accepted as the key itself, which makes a lone
// "shift" a valid press.
Result<Key> combination_key(std::string_view piece) {
  const std::string lower = unicode_lower(piece);
  if (std::optional<Modifier> modifier = modifier_key(lower)) return Key(*modifier);
  if (std::optional<Key> named = named_key(lower)) return *named;
  // Takes the piece as written and not the lowered one, so a capital outside A–Z keeps its case;
  // char_key lowers the Latin letters itself.
  if (std::optional<char32_t> c = single_char(piece)) return char_key(*c);
  return fail(fmt::format(fmt::runtime(kUnknownKey), piece));
}

// One combination such as "ctrl+shift+t", "cmd++" or a lone "shift".
Result<KeyCombo> parse_combination(std::string_view combination) {
  std::vector<std::string_view> pieces;
  // Here the final "+" is the key and the one before it the separator. "cmd++" loses both, leaving
  // "cmd", and then "+" is put back as the last piece; a plain split would give "cmd" and two
  // empty pieces.
  if (combination.ends_with("++")) {
    pieces = split_at_plus(combination.substr(0, combination.size() - 2));
    pieces.push_back("+");
  } else {
    pieces = split_at_plus(combination);
  }
  KeyCombo combo;
  // Every piece but the last must be a modifier, so "a+b" fails on "a". The modifiers stay in the
  // order written.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    std::optional<Modifier> modifier = modifier_key(unicode_lower(pieces[i]));
    if (!modifier) return fail(fmt::format("«{}» — не клавиша-модификатор (cmd, ctrl, alt, shift, win)", pieces[i]));
    combo.modifiers.push_back(*modifier);
  }
  combo.key = TRY(combination_key(pieces.back()));
  return combo;
}

// White space separates combinations pressed one after another: "ctrl+a Delete" makes two. All are
// parsed before the step exists, so a bad second one also prevents the first from being pressed.
Result<PlannedStep> plan_keys(std::string_view text) {
  const std::vector<std::string_view> combinations = split_at_space(text);
  if (combinations.empty()) return fail("не задано, какие клавиши нажать (поле text)");
  KeysStep keys;
  for (std::string_view combination : combinations) keys.combos.push_back(TRY(parse_combination(combination)));
  return PlannedStep{std::move(keys), fmt::format("Нажал {}.", text)};
}

Result<PlannedStep> plan_type(std::string_view text) {
  if (text.empty()) return fail("нужно поле «text» — что ввести");
  // The limit and the reported count are in characters, not bytes, so Cyrillic text is not charged
  // double.
  const std::size_t chars = utf8_char_count(text);
  if (chars > kMaxTypedChars) return fail(fmt::format("за один раз — не больше {} символов", kMaxTypedChars));
  return PlannedStep{TypeStep{std::string(text)}, fmt::format("Ввёл {} симв.", chars)};
}

// Notches of the wheel: a whole number kept within 1 … 30; 3 for anything else.
int scroll_notches(const nlohmann::json& input) {
  const nlohmann::json* amount = member(input, "scroll_amount");
  if (!amount) return kDefaultScrollNotches;
  // Must come before the signed test, which is also true for unsigned values: 10000000000000000000
  // read as int64 would turn negative and clamp to 1 instead of 30. A 0 passes through here and is
  // raised to 1 by plan_scroll.
  if (amount->is_number_unsigned())
    return static_cast<int>(std::min<std::uint64_t>(amount->get<std::uint64_t>(), kMaxScrollNotches));
  // Reached by negative numbers from parsed JSON, which the clamp turns into 1: the sign does not
  // reverse the scroll, since only scroll_direction sets the way.
  if (amount->is_number_integer())
    return static_cast<int>(std::clamp<std::int64_t>(amount->get<std::int64_t>(), 1, kMaxScrollNotches));
  return kDefaultScrollNotches;
}

// The signs set the direction: down and right are positive, up and left negative. An amount of 50
// with "up" becomes a vertical value of -30.
Result<PlannedStep> plan_scroll(const nlohmann::json& input, std::uint32_t width, std::uint32_t height) {
  const ShotPoint point = TRY(screenshot_point(input, width, height, "coordinate"));
  const int notches = std::max(scroll_notches(input), 1);
  const nlohmann::json* direction_member = member(input, "scroll_direction");
  // A missing or non-text direction means down, but a text that is not one of the four names, even
  // an empty one, is an error. That is why text_member is not used here.
  const std::string_view direction = direction_member && direction_member->is_string()
                                         ? std::string_view(direction_member->get_ref<const std::string&>())
                                         : "down"sv;
  ScrollStep scroll;
  scroll.point = point;
  if (direction == "down") {
    scroll.vertical = notches;
  } else if (direction == "up") {
    scroll.vertical = -notches;
  } else if (direction == "right") {
    scroll.horizontal = notches;
  } else if (direction == "left") {
    scroll.horizontal = -notches;
  } else {
    return fail(fmt::format("scroll_direction — up, down, left или right, а не «{}»", direction));
  }
  // For a scroll, as for a click, "text" holds the modifiers to keep pressed and not something to
  // type.
  scroll.modifiers = TRY(parse_modifiers(text_member(input, "text")));
  return PlannedStep{std::move(scroll), fmt::format("Прокрутил в точке {}.", point_text(point.x, point.y))};
}

// A row of this table is all that a new click action needs, apart from its name in kUnknownAction.
struct ClickKind {
  std::string_view action;
  MouseButton button;
  int clicks;
  std::string_view name;
};

constexpr std::array kClicks = {
    ClickKind{"left_click", MouseButton::left, 1, "Клик"},
    ClickKind{"right_click", MouseButton::right, 1, "Правый клик"},
    ClickKind{"middle_click", MouseButton::middle, 1, "Средний клик"},
    ClickKind{"double_click", MouseButton::left, 2, "Двойной клик"},
    ClickKind{"triple_click", MouseButton::left, 3, "Тройной клик"},
};

// A double or triple click is one step with a count, not several steps. The step keeps the exact
// point, while the sentence shows it rounded.
Result<PlannedStep> plan_click(const ClickKind& kind, const nlohmann::json& input, std::uint32_t width,
                               std::uint32_t height) {
  const ShotPoint point = TRY(screenshot_point(input, width, height, "coordinate"));
  std::vector<Modifier> modifiers = TRY(parse_modifiers(text_member(input, "text")));
  return PlannedStep{ClickStep{kind.button, kind.clicks, point, std::move(modifiers)},
                     fmt::format("{} в точке {}.", kind.name, point_text(point.x, point.y))};
}

// "coordinate" is the end of the drag and "start_coordinate" its beginning. The start is read
// first, so when both are bad the error is about the start.
Result<PlannedStep> plan_drag(const nlohmann::json& input, std::uint32_t width, std::uint32_t height) {
  const ShotPoint start = TRY(screenshot_point(input, width, height, "start_coordinate"));
  const ShotPoint end = TRY(screenshot_point(input, width, height, "coordinate"));
  return PlannedStep{DragStep{start, end},
                     fmt::format("Перетащил из {} в {}.", point_text(start.x, start.y), point_text(end.x, end.y))};
}

}  // namespace

// The click table is searched first, then the other names one by one. screenshot, wait and
// cursor_position have no branch here although the error text lists them, so a caller has to
// handle those before calling. The shot size must be that of the picture the coordinates refer to.
Result<PlannedStep> plan_computer_action(std::string_view action, const nlohmann::json& input, std::uint32_t shot_width,
                                         std::uint32_t shot_height) {
  for (const ClickKind& kind : kClicks)
    if (kind.action == action) return plan_click(kind, input, shot_width, shot_height);
  if (action == "mouse_move") {
    const ShotPoint point = TRY(screenshot_point(input, shot_width, shot_height, "coordinate"));
    return PlannedStep{MoveStep{point}, fmt::format("Мышь в точке {}.", point_text(point.x, point.y))};
  }
  if (action == "left_click_drag") return plan_drag(input, shot_width, shot_height);
  if (action == "type") return plan_type(text_member(input, "text"));
  if (action == "key") return plan_keys(text_member(input, "text"));
  if (action == "scroll") return plan_scroll(input, shot_width, shot_height);
  return fail(fmt::format(fmt::runtime(kUnknownAction), action));
}

// Reads a point in screenshot pixels from the member `name`. Items that are not numbers are
// skipped before counting, so [10, null, 20] reads as 10 and 20, while [10] or three numbers fail.
Result<ShotPoint> screenshot_point(const nlohmann::json& input, std::uint32_t shot_width, std::uint32_t shot_height,
                                   std::string_view name) {
  const nlohmann::json* value = member(input, name);
  if (!value || !value->is_array()) return fail(fmt::format("нужно поле «{}»: [x, y] в пикселях снимка", name));
  std::vector<double> numbers;
  for (const nlohmann::json& item : *value)
    if (item.is_number()) numbers.push_back(item.get<double>());
  if (numbers.size() != 2) return fail(fmt::format("«{}» — это [x, y]", name));
  const double x = numbers[0];
  const double y = numbers[1];
  const double width = shot_width;
  const double height = shot_height;
  // One pixel past the edge is let through, since x = width is an easy slip for the last column.
  // The test is written as a negated range so that a NaN, which fails every comparison, is refused
  // too.
  if (!(x >= 0 && x < width + 1 && y >= 0 && y < height + 1))
    return fail(fmt::format("точка [{}, {}] за пределами снимка {}×{}", number_text(x), number_text(y), shot_width,
                            shot_height));
  // Pulls the tolerated overshoot back onto the last pixel: in a shot 1280 wide, 1280 becomes
  // 1279, while 1281 has already been refused. Fractions inside the shot are kept.
  return ShotPoint{std::min(x, width - 1), std::min(y, height - 1)};
}

// Accepts both spaces and pluses as separators, so "ctrl+shift alt" gives three modifiers. An
// empty text gives an empty list, which is how an absent "text" comes to mean no modifiers.
Result<std::vector<Modifier>> parse_modifiers(std::string_view text) {
  std::vector<Modifier> modifiers;
  for (std::string_view word : split_at_space(text)) {
    for (std::string_view piece : split_at_plus(word)) {
      piece = trim_unicode(piece);
      // Stray pluses are harmless here, as in "ctrl+" or "ctrl + shift", unlike in
      // parse_combination, where an empty piece is an error.
      if (piece.empty()) continue;
      std::optional<Modifier> modifier = modifier_key(unicode_lower(piece));
      if (!modifier) return fail(fmt::format("«{}» — не клавиша-модификатор", piece));
      modifiers.push_back(*modifier);
    }
  }
  return modifiers;
}

// Matches exactly, so callers lower the name first; "Ctrl" as written would not be found.
std::optional<Modifier> modifier_key(std::string_view name) {
  for (const ModifierName& entry : kModifierNames)
    if (entry.name == name) return entry.modifier;
  return std::nullopt;
}

// Latin letters and digits become physical keys; all else is typed as a character. Case is
// dropped, so "T" and "t" press the same key and Shift has to be named: "shift+t".
Key char_key(char32_t c) {
  if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
  // The range test leaves only ASCII, so narrowing to char loses nothing.
  if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) return platform::PhysicalKey{static_cast<char>(c)};
  return platform::TypedChar{c};
}

// For messages only: 12.5 and 7.2 read "13, 7", while the planned step keeps the unrounded values.
std::string point_text(double x, double y) {
  // std::round takes halves away from zero.
  return fmt::format("{}, {}", number_text(std::round(x)), number_text(std::round(y)));
}

}  // namespace velmo::tools
