/*
 * Checks parse_accelerator against a table of shortcut texts, then compares parsed values with
 * each other. Each row must either be refused or print back through text() in one normal form.
 * Aliases, letter case and the order of modifiers vanish in that form: Shift+Alt+Control+ArrowUp
 * becomes Ctrl+Alt+Shift+Up.
 */
#include "desktop/accelerator.hpp"

#include <gtest/gtest.h>

namespace {

using desktop::Accelerator;
using desktop::parse_accelerator;

TEST(Accelerator, ReadsTheTextsTheMenusUse) {
  struct Case {
    const char* text;
    const char* expected;  // Accelerator::text(), or null for none
  };
  const Case cases[] = {
      {"CmdOrCtrl+N", "Ctrl+N"},
      {"CmdOrCtrl+Shift+K", "Ctrl+Shift+K"},
      {"CmdOrCtrl+Alt+B", "Ctrl+Alt+B"},
      {"CmdOrCtrl+,", "Ctrl+,"},
      {"CmdOrCtrl+\\", "Ctrl+\\"},
      {"CmdOrCtrl+[", "Ctrl+["},
      {"CmdOrCtrl+=", "Ctrl+="},
      {"CmdOrCtrl+-", "Ctrl+-"},
      {"CmdOrCtrl+0", "Ctrl+0"},
      {"CmdOrCtrl+Shift+2", "Ctrl+Shift+2"},
      {"Option+Space", "Alt+Space"},
      {"alt+space", "Alt+Space"},
      {"Command+k", "Ctrl+K"},
      {"Super+F12", "Super+F12"},
      {"Shift+Alt+Control+ArrowUp", "Ctrl+Alt+Shift+Up"},
      {"CmdOrCtrl+Plus", "Ctrl+Plus"},
      {"F1", "F1"},
      // Texts it cannot read.
      {"", nullptr},
      {"CmdOrCtrl+", nullptr},
      {"CmdOrCtrl", nullptr},
      {"+K", nullptr},
      {"CmdOrCtrl++", nullptr},
      {"CmdOrCtrl+K+J", nullptr},
      {"Ctrl+Hyper+K", nullptr},
      {"CmdOrCtrl+ K", nullptr},
      {"Ctrl+F25", nullptr},
      {"Ctrl+F0", nullptr},
      {"Ctrl+Ж", nullptr},
      {"nonsense", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    // A null expectation means the text must be refused; the continue keeps the empty result away
    // from the dereference below.
    if (!c.expected) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->text(), c.expected) << c.text;
  }
}

TEST(Accelerator, CmdOrCtrlAndCommandAreTheSameControlKey) {
  // Comparing the parsed values rather than their texts shows that equality ignores the spelling
  // of a modifier, while the last line shows that it still tells different modifiers apart.
  EXPECT_EQ(parse_accelerator("CmdOrCtrl+1"), parse_accelerator("Ctrl+1"));
  EXPECT_EQ(parse_accelerator("Cmd+1"), parse_accelerator("Control+1"));
  EXPECT_NE(parse_accelerator("Ctrl+1"), parse_accelerator("Alt+1"));
}

} // namespace
