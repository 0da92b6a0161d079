// Keeping the computer awake while agent turns run, when the user asked for it: a sleep and idle
// inhibitor is held from the first running turn to the end of the last one.
#pragma once

#include "common/result.hpp"
#include "guarded/guarded.hpp"

#include <memory>

namespace velmo {

class Settings;

// A held inhibitor; dropping it releases it.
class InhibitorLock {
 public:
  virtual ~InhibitorLock() = default;
  // Asks, without waiting, whether the lock is gone (its holder on the system's side ended);
  // fails when that cannot be told.
  [[nodiscard]] virtual Result<bool> released() = 0;
};

// The system service that keeps the computer from sleeping.
class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;
  // Fails with the service's text.
  [[nodiscard]] virtual Result<std::unique_ptr<InhibitorLock>> inhibit() = 0;
};

// What the Power lock guards.
struct PowerSlot {
  std::shared_ptr<SleepInhibitor> inhibitor;
  std::unique_ptr<InhibitorLock> awake;  // held while the computer is kept awake
  unsigned active_turns = 0;             // agent turns running now
};

// The shared state object. Its lock comes before the settings lock wherever both are taken.
struct Power {
  explicit Power(std::shared_ptr<SleepInhibitor> inhibitor) : slot(PowerSlot{std::move(inhibitor), nullptr, 0}) {}
  Guarded<PowerSlot> slot;
};

// Takes the inhibitor (`on`) or releases it. On: nothing when one is held and not gone; a failure
// to take it leaves none (the next "on" tries again). The caller holds the Power lock.
void keep_awake(PowerSlot& slot, bool on);

// What an agent turn does at its start: one more running turn, and keep awake when the settings'
// `keepAwake` is on.
void keep_awake_turn_started(Power& power, Settings& settings);
// What an agent turn does at its end: one turn fewer (never below 0); the last one lets the
// computer sleep again.
void keep_awake_turn_ended(Power& power);

}  // namespace velmo
