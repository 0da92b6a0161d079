// Keyboard accelerators of menu items and global shortcuts, read from texts such as
// "CmdOrCtrl+Shift+K". Command and CmdOrCtrl mean Ctrl here, Option means Alt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace desktop {

struct Accelerator {
  enum Modifier : std::uint8_t { ctrl = 1, alt = 2, shift = 4, super = 8 };
  std::uint8_t modifiers = 0;
  // Canonical key name: "A".."Z", "0".."9", "F1".."F24", "Space", "Tab", "Enter", "Escape",
  // "Backspace", "Delete", "Insert", "Home", "End", "PageUp", "PageDown", "Up", "Down", "Left",
  // "Right", "Plus", or one of the characters , . / \ [ ] = - ; ' `
  std::string key;

  bool has(Modifier modifier) const { return (modifiers & modifier) != 0; }
  // "Ctrl+Alt+Shift+Super+Key", with only the modifiers that are present.
  std::string text() const;
  bool operator==(const Accelerator&) const = default;
};

// Reads an accelerator: modifiers (case-insensitive: Ctrl/Control, Alt/Option, Shift,
// Super/Meta, Cmd/Command, CmdOrCtrl/CommandOrControl and their mixes), each followed by "+",
// then exactly one key. Anything else (empty text, no key, two keys, an unknown name, a blank)
// gives none.
std::optional<Accelerator> parse_accelerator(std::string_view text);

} // namespace desktop
