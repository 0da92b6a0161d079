/*
 * Checks how turns and the keepAwake setting together decide whether the keep-awake inhibitor is
 * held. Turns are counted by the start and end calls on Power, the setting is changed through
 * settings_set, and the fixture's fake tells whether a hold exists and how often one was taken. An
 * inhibitor is wanted while the setting is on and at least one turn is active.
 */
#include "shell/power.hpp"

#include "shell/settings_set.hpp"
#include "support/shell_fixture.hpp"

#include <gtest/gtest.h>

namespace velmo {
namespace {

using testing::ShellFixture;
using testing::ShellFixtureOptions;

// The fixture must stay the first member: both references below point into its application state
// and are bound in order of declaration.
struct KeepAwake : ::testing::Test {
  ShellFixture f{ShellFixtureOptions{.settings_json = R"({"keepAwake": true})"}};
  Power& power = f.app().state<Power>();
  Settings& settings = f.app().state<Settings>();

  bool held() const { return f.keep_awake().held(); }
  int taken() const { return f.keep_awake().taken(); }
  void set(bool keep) { ASSERT_TRUE(settings_set(f.app(), {{"keepAwake", keep}})); }
};

TEST_F(KeepAwake, TwoTurnsHoldOneInhibitorUntilTheSecondEnds) {
  keep_awake_turn_started(power, settings);
  keep_awake_turn_started(power, settings);
  EXPECT_EQ(taken(), 1);
  EXPECT_TRUE(held());
  keep_awake_turn_ended(power);
  EXPECT_TRUE(held());
  keep_awake_turn_ended(power);
  EXPECT_FALSE(held());
  keep_awake_turn_ended(power);  // never below zero
  EXPECT_EQ(power.slot.lock()->active_turns, 0u);
}

TEST_F(KeepAwake, SwitchedOffDuringATurnReleasesAtOnce) {
  keep_awake_turn_started(power, settings);
  EXPECT_TRUE(held());
  set(false);
  // Releasing the hold does not forget the turn: switching on again below holds at once, with no
  // new start.
  EXPECT_FALSE(held());
  set(true);
  EXPECT_TRUE(held());
  keep_awake_turn_ended(power);
  EXPECT_FALSE(held());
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

TEST_F(KeepAwake, AHoldLostFromOutsideIsTakenAgain) {
  keep_awake_turn_started(power, settings);
  // This drops the hold behind the back of Power, which finds out at the next start and takes a
  // second one.
  f.keep_awake().release();
  keep_awake_turn_started(power, settings);
  EXPECT_EQ(taken(), 2);
  EXPECT_TRUE(held());
}

TEST_F(KeepAwake, AFailedHoldIsTriedAgainNextTime) {
  f.keep_awake().fail_with("нет logind");
  keep_awake_turn_started(power, settings);
  EXPECT_FALSE(held());
  f.keep_awake().fail_with(std::nullopt);
  keep_awake_turn_started(power, settings);
  EXPECT_TRUE(held());
}

}  // namespace
}  // namespace velmo
