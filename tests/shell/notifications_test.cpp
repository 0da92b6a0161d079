/*
 * Runs notify() against a shell fixture and reads back what the fixture's notification backend
 * recorded. Each test builds its own fixture, so the list of shown notifications starts empty and
 * one entry means one call. The cases cover how the texts are cut, the refusal of an empty title,
 * the sound setting and an error coming back from the service.
 */
#include "shell/notifications.hpp"

#include "support/shell_fixture.hpp"

#include <gtest/gtest.h>

namespace velmo {
namespace {

using testing::ShellFixture;
using testing::ShellFixtureOptions;

// The text is appended whole, so `times` counts characters rather than bytes: repeat("я", 121) is
// 242 bytes long.
std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(Notify, CutsTitleAndBodyByCharacters) {
  struct Case {
    std::string title;
    std::optional<std::string> body;
    std::string want_title;
    std::optional<std::string> want_body;
  };
  // The limits are 120 characters for the title and 400 for the body, both inclusive: 121 is cut
  // to 120, while exactly 400 stays whole. A title of blanks passes, as only an empty one is
  // refused.
  for (const auto& c : std::vector<Case>{
           {repeat("я", 121), std::nullopt, repeat("я", 120), std::nullopt},
           {repeat("a", 120), repeat("ё", 400), repeat("a", 120), repeat("ё", 400)},
           {"t", repeat("ё", 401), "t", repeat("ё", 400)},
           {"t", "", "t", std::nullopt},
           {"   ", "тело", "   ", "тело"},
           {repeat("😀", 121), std::nullopt, repeat("😀", 120), std::nullopt},
       }) {
    ShellFixture f;
    std::optional<std::string_view> body;
    if (c.body) body = *c.body;
    ASSERT_TRUE(notify(f.app(), c.title, body));
    auto shown = f.backend().notifications().shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, c.want_title);
    EXPECT_EQ(shown[0].body, c.want_body);
  }
}

TEST(Notify, RefusesAnEmptyTitle) {
  ShellFixture f;
  auto result = notify(f.app(), "", "тело");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "пустой заголовок");
  EXPECT_TRUE(f.backend().notifications().shown().empty());
}

TEST(Notify, SoundFollowsThePreference) {
  ShellFixture on;
  ASSERT_TRUE(notify(on.app(), "t", std::nullopt));
  // A fixture without stored settings plays the sound, so it is on by default.
  EXPECT_TRUE(on.backend().notifications().shown().at(0).sound.has_value());

  ShellFixture off(ShellFixtureOptions{.settings_json = R"({"notificationSound": false})"});
  ASSERT_TRUE(notify(off.app(), "t", std::nullopt));
  EXPECT_EQ(off.backend().notifications().shown().at(0).sound, std::nullopt);
}

TEST(Notify, ReportsTheServiceFailure) {
  ShellFixture f;
  f.backend().notifications().fail_with("нет службы уведомлений");
  auto result = notify(f.app(), "t", std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "нет службы уведомлений");
}

}  // namespace
}  // namespace velmo
