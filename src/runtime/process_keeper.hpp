// The handle's side of kept children (ProcessOptions::keep_descendants): the keeper program
// (keeper/keeper.c) made runnable from memory, its control socket's messages, and the keepers
// whose handles went while what they keep may still run. Internal to the runtime.
#pragma once

#include "runtime/unique_fd.hpp"

#include <expected>
#include <optional>
#include <string>

#include <sys/types.h>

namespace rt::detail {

// The keeper program: a descriptor of this process that holds it (close-on-exec; made once), and
// the path by which a child that has it as descriptor `number` executes it. Fails with the
// system's error number.
std::expected<int, int> keeper_program();
std::string keeper_program_path(int number);

// One message on the control socket; false when the keeper is gone.
bool send_to_keeper(int line, int kind, int value);

// The next message from the keeper without waiting: its kind and value; none when nothing came.
// A closed socket reads as {0, 0}.
struct KeeperMessage {
  int kind = 0;
  int value = 0;
};
std::optional<KeeperMessage> read_from_keeper(int line, bool wait);

// Keeps the line open until the keeper ends by itself (what it keeps has all ended), then reaps
// the keeper; until then this program's end, whatever way it comes, ends what the keeper keeps.
void keep_until_done(UniqueFd line, pid_t keeper);

// Reaps a child of ours, waiting for it.
void reap_pid(pid_t pid);

} // namespace rt::detail
