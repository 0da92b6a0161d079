#include "shell/power.hpp"

#include "shell/settings_set.hpp"
#include "support/shell_fixture.hpp"

#include <gtest/gtest.h>

namespace velmo {
namespace {

using testing::ShellFixture;
using testing::ShellFixtureOptions;

struct KeepAwake : ::testing::Test {
  ShellFixture f{ShellFixtureOptions{.settings_json = R"({"keepAwake": true})"}};
  Power& power = f.app().state<Power>();
  Settings& settings = f.app().state<Settings>();

  int held() const { return f.inhibitor().counts().held; }
  int taken() const { return f.inhibitor().counts().taken; }
  void set(bool keep) { ASSERT_TRUE(settings_set(f.app(), {{"keepAwake", keep}})); }
};

TEST_F(KeepAwake, TwoTurnsHoldOneInhibitorUntilTheSecondEnds) {
  keep_awake_turn_started(power, settings);
  keep_awake_turn_started(power, settings);
  EXPECT_EQ(taken(), 1);
  EXPECT_EQ(held(), 1);
  keep_awake_turn_ended(power);
  EXPECT_EQ(held(), 1);
  keep_awake_turn_ended(power);
  EXPECT_EQ(held(), 0);
  keep_awake_turn_ended(power);  // never below zero
  EXPECT_EQ(power.slot.lock()->active_turns, 0u);
}

TEST_F(KeepAwake, SwitchedOffDuringATurnReleasesAtOnce) {
  keep_awake_turn_started(power, settings);
  EXPECT_EQ(held(), 1);
  set(false);
  EXPECT_EQ(held(), 0);
  set(true);
  EXPECT_EQ(held(), 1);
  keep_awake_turn_ended(power);
  EXPECT_EQ(held(), 0);
}

TEST_F(KeepAwake, SwitchedOnWithoutTurnsHoldsNone) {
  set(false);
  set(true);
  EXPECT_EQ(taken(), 0);
}

TEST_F(KeepAwake, OffInTheSettingsTurnsHoldNone) {
  set(false);
  keep_awake_turn_started(power, settings);
  EXPECT_EQ(taken(), 0);
  keep_awake_turn_ended(power);
}

TEST_F(KeepAwake, ALockDroppedFromOutsideIsTakenAgain) {
  keep_awake_turn_started(power, settings);
  f.inhibitor().drop_all();
  keep_awake_turn_started(power, settings);
  EXPECT_EQ(taken(), 2);
  EXPECT_EQ(held(), 1);
}

TEST_F(KeepAwake, AFailedInhibitorIsTriedAgainNextTime) {
  f.inhibitor().fail_with("нет logind");
  keep_awake_turn_started(power, settings);
  EXPECT_EQ(held(), 0);
  f.inhibitor().fail_with(std::nullopt);
  keep_awake_turn_started(power, settings);
  EXPECT_EQ(held(), 1);
}

}  // namespace
}  // namespace velmo
