// Keeping the computer awake while agent turns run, when the user asked for it: the hold is taken
// by the first running turn and let go at the end of the last one.
#pragma once

#include "guarded/guarded.hpp"
#include "platform/keep_awake.hpp"

#include <memory>

namespace velmo {

class Settings;

// What the Power lock guards.
struct PowerSlot {
  std::shared_ptr<platform::KeepAwake> awake;  // the system's keep-awake hold
  unsigned active_turns = 0;                   // agent turns running now
};

// The shared state object. Its lock comes before the settings lock wherever both are taken.
struct Power {
  explicit Power(std::shared_ptr<platform::KeepAwake> awake) : slot(PowerSlot{std::move(awake), 0}) {}
  Guarded<PowerSlot> slot;
};

// The program's keep-awake hold: logind's sleep and idle inhibitor.
std::shared_ptr<platform::KeepAwake> logind_keep_awake();

// Holds (`on`) or lets go of the keep-awake hold. On: nothing while a hold is there; a failure to
// take one leaves none (the next "on" tries again). The caller holds the Power lock.
void keep_awake(PowerSlot& slot, bool on);

// What an agent turn does at its start: one more running turn, and keep awake when the settings'
// `keepAwake` is on.
void keep_awake_turn_started(Power& power, Settings& settings);
// What an agent turn does at its end: one turn fewer (never below 0); the last one lets the
// computer sleep again.
void keep_awake_turn_ended(Power& power);

}  // namespace velmo
