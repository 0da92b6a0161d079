// The protocol between the shell and its pages. The shell puts only a raw channel into a page,
// the object window.__velmoIpc with two functions:
//   post(text)      sends one message (a JSON text) to the back end;
//   listen(handler) sets the page's one receiver of the back end's messages (JSON texts);
//                   messages that arrived before it are handed over at once, in order.
// The wrapper module ui/src/ipc.js builds invoke, listen, emit and Channel on top of it.
//
// Page -> back end, one message per call:
//   {"id": 7, "cmd": "git_status", "payload": {"root": "/src"}}
//   {"id": 8, "cmd": "upload_data", "raw": "<Base64>", "headers": {"x-name": "a.png"}}
// A missing payload is the empty object. A channel made for the call appears in the payload as
// {"$channel": "<id chosen by the page>"}. A message may be kPageMessageMaxBytes long and nest
// velmo::kJsonMaxDepth levels deep (the message object itself is the first level).
//
// Back end -> page:
//   {"kind": "answer", "id": 7, "ok": true, "value": ...}   the call's answer, by id
//   {"kind": "answer", "id": 7, "ok": false, "error": ...}  its rejection
//   {"kind": "event", "event": "auth:changed", "payload": ...}
//   {"kind": "channel", "channel": "<id>", "message": ...}  in the order sent on that channel
#pragma once

#include "common/result.hpp"
#include "desktop/invoke.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace desktop::protocol {

// Room for the largest attachment a page sends (50 MiB, as Base64) and its headers.
inline constexpr std::size_t kPageMessageMaxBytes = std::size_t{96} << 20;

struct CallMessage {
  std::uint64_t id = 0;
  std::string command;
  Payload payload;
};

struct CallError {
  std::optional<std::uint64_t> id;  // present when the message named its call
  std::string text;
};

// Reads one message from a page. A message too long or too deep is refused, naming its call when
// the id can be found, so that the page's call is answered.
std::expected<CallMessage, CallError> parse_call(std::string_view text);
std::string encode_call(std::uint64_t id, std::string_view command, const nlohmann::json& payload);
std::string encode_raw_call(std::uint64_t id, std::string_view command, const RawBody& body);

// A value as JSON text; text that is not UTF-8 is replaced, so every value can be written.
std::string json_text(const nlohmann::json& value);

std::string answer_message(std::uint64_t id, const Answer& answer);
// The payload and the message come as JSON text and are put in as they stand (never read).
std::string event_message(std::string_view event, std::string_view payload_json);
std::string channel_message(std::string_view channel, std::string_view message_json);
// The envelope of channel_message up to where its message begins; the envelope is closed by
// one "}" after the message.
void append_channel_message_start(std::string& out, std::string_view channel);

} // namespace desktop::protocol
