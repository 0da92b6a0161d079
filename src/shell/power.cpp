// Keep-awake while agent turns run.
#include "shell/power.hpp"

#include "settings/settings.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace velmo {

// Counts running turns and takes or releases the hold under the same Power lock, so that no other
// turn can start or end between the two.
std::shared_ptr<platform::KeepAwake> logind_keep_awake() {
  return std::make_shared<platform::LogindKeepAwake>("Вельмо", "Агент выполняет задачу");
}

void keep_awake(PowerSlot& slot, bool on) {
  if (!on) {
    slot.awake->release();
    return;
  }
  if (slot.awake->held()) return;
  if (auto taken = slot.awake->acquire(); !taken) fmt::print(stderr, "бодрствование: {}\n", taken.error());
}

void keep_awake_turn_started(Power& power, Settings& settings) {
  auto slot = power.slot.lock();
  ++slot->active_turns;
  if (settings_load(settings).keepAwake) keep_awake(*slot, true);
}

void keep_awake_turn_ended(Power& power) {
  auto slot = power.slot.lock();
  unsigned before = slot->active_turns;
  if (before > 0) --slot->active_turns;
  // Tests the count from before the decrement: 2 leaves a turn running and keeps the hold, while 1
  // or an unmatched 0 releases it.
  if (before <= 1) keep_awake(*slot, false);
}

}  // namespace velmo
