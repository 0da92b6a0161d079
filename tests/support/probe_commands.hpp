// Test-only commands that exercise every argument type and every kind of the dispatcher. The
// dispatcher's tests and the velmo-call driver (with --test-commands) register them.
#pragma once

#include "commands/command_list.hpp"

#include <atomic>
#include <memory>

namespace velmo::testing {

struct ProbeLog {
  std::atomic<int> body_runs{0};
};

// probe_string, probe_boolean, probe_u16, probe_u32, probe_whole, probe_number, probe_strings,
// probe_json, probe_record (sync; each answers its `value`), probe_optional (sync; `value`:
// optional u16, `note`: optional JSON), probe_order (sync; `first`: string, `second`: u16),
// probe_window (sync; the calling window's label), probe_throw (sync; its body throws),
// probe_raw (async; the raw bytes' size and headers), probe_async (async; `value`: string, "fail"
// fails), probe_reply (reply; `value`: optional string, "fail" fails, absent answers nothing),
// probe_stream (async; `count`: u32 messages 0 … count-1 on `onEvent`).
CommandList probe_commands(std::shared_ptr<ProbeLog> log = std::make_shared<ProbeLog>());

} // namespace velmo::testing
