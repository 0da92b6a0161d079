// ReplyMessage and the send on a reply channel.
#include "commands/reply.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace velmo {

namespace {

struct ReplyMessage {
  bool ok = true;
  nlohmann::json value;  // when ok
  std::string error;     // when not ok
};

// {"ok": true, "value": …} or {"ok": false, "error": "…"}.
void to_json(nlohmann::json& out, const ReplyMessage& message) {
  out = nlohmann::json::object();
  out["ok"] = message.ok;
  if (message.ok) {
    out["value"] = message.value;
  } else {
    out["error"] = message.error;
  }
}

ReplyMessage reply_message(const Result<nlohmann::json>& outcome) {
  if (outcome) return {true, *outcome, {}};
  return {false, nullptr, outcome.error()};
}

} // namespace

void send_reply(const desktop::PageChannel& reply, const Result<nlohmann::json>& outcome) {
  (void)reply.send(reply_message(outcome));
}

} // namespace velmo
