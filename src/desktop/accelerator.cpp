// Reading accelerator texts.
#include "desktop/accelerator.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace desktop {

namespace {

// The unsigned char parameter matters: toupper is undefined for the negative values a plain char
// can hold.
std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return out;
}

// Matches in any letter case by raising the token first, so the table's names must be upper case.
// Several spellings share one bit: "Cmd" gives ctrl, not super.
std::optional<std::uint8_t> modifier_of(std::string_view token) {
  static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 14> names{{
      {"CTRL", Accelerator::ctrl},
      {"CONTROL", Accelerator::ctrl},
      {"CMD", Accelerator::ctrl},
      {"COMMAND", Accelerator::ctrl},
      {"CMDORCTRL", Accelerator::ctrl},
      {"CMDORCONTROL", Accelerator::ctrl},
      {"COMMANDORCTRL", Accelerator::ctrl},
      {"COMMANDORCONTROL", Accelerator::ctrl},
      {"ALT", Accelerator::alt},
      {"OPTION", Accelerator::alt},
      {"SHIFT", Accelerator::shift},
      {"SUPER", Accelerator::super},
      {"META", Accelerator::super},
      {"WIN", Accelerator::super},
  }};
  std::string name = upper(token);
  for (const auto& [known, bit] : names) {
    if (name == known) return bit;
  }
  return std::nullopt;
}

// Gives one spelling per key, so that "esc" and "Escape" both become "Escape" and "a" becomes "A".
std::optional<std::string> key_of(std::string_view token) {
  if (token.size() == 1) {
    unsigned char c = static_cast<unsigned char>(token.front());
    if (std::isalnum(c)) return std::string(1, char(std::toupper(c)));
    // "+" is absent because the parser splits on it; that key is written "Plus".
    static constexpr std::string_view punctuation = ",./\\[]=-;'`";
    if (punctuation.find(char(c)) != std::string_view::npos) return std::string(1, char(c));
    return std::nullopt;
  }
  std::string name = upper(token);
  // A lone "F" was already taken as a letter above. At most two characters follow here, so stoi
  // cannot overflow.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F') {
    bool digits = std::all_of(name.begin() + 1, name.end(), [](unsigned char c) { return std::isdigit(c); });
    int number = digits ? std::stoi(name.substr(1)) : 0;
    // The check for a leading zero refuses "F05", which would otherwise pass as 5 and be a second
    // spelling of F5.
    if (digits && name[1] != '0' && number >= 1 && number <= 24) return name;
    return std::nullopt;
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 23> names{{
      {"SPACE", "Space"},       {"TAB", "Tab"},           {"ENTER", "Enter"},         {"RETURN", "Enter"},
      {"ESCAPE", "Escape"},     {"ESC", "Escape"},        {"BACKSPACE", "Backspace"}, {"DELETE", "Delete"},
      {"INSERT", "Insert"},     {"HOME", "Home"},         {"END", "End"},             {"PAGEUP", "PageUp"},
      {"PAGEDOWN", "PageDown"}, {"UP", "Up"},             {"DOWN", "Down"},           {"LEFT", "Left"},
      {"RIGHT", "Right"},       {"ARROWUP", "Up"},        {"ARROWDOWN", "Down"},      {"ARROWLEFT", "Left"},
      {"ARROWRIGHT", "Right"},  {"PLUS", "Plus"},         {"DEL", "Delete"},
  }};
  for (const auto& [known, canonical] : names) {
    if (name == known) return std::string(canonical);
  }
  return std::nullopt;
}

} // namespace

// The modifier order is fixed, whatever order was typed: "shift+ctrl+a" parses and comes back as
// "Ctrl+Shift+A".
std::string Accelerator::text() const {
  std::string out;
  if (has(ctrl)) out += "Ctrl+";
  if (has(alt)) out += "Alt+";
  if (has(shift)) out += "Shift+";
  if (has(super)) out += "Super+";
  return out + key;
}

// Cuts one token per pass at the next "+". Tokens before a "+" must be modifiers and the last must
// be a key, so "Ctrl" alone and "A+Ctrl" both give nothing.
std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator accelerator;
  while (true) {
    auto plus = text.find('+');
    std::string_view token = text.substr(0, plus);
    // Catches empty text, a doubled "+" and a trailing one: after "Ctrl+" the remaining text is
    // empty.
    if (token.empty()) return std::nullopt;
    if (plus == std::string_view::npos) {
      auto key = key_of(token);
      if (!key) return std::nullopt;
      accelerator.key = std::move(*key);
      return accelerator;
    }
    auto modifier = modifier_of(token);
    if (!modifier) return std::nullopt;
    // Setting bits with OR makes a repeated modifier harmless: "Ctrl+Cmd+A" equals "Ctrl+A".
    accelerator.modifiers |= *modifier;
    text.remove_prefix(plus + 1);
  }
}

} // namespace desktop
