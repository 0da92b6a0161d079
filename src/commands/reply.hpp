// The one message on a reply channel: the outcome of a reply command's body.
#pragma once

#include "common/result.hpp"
#include "desktop/invoke.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace velmo {

struct ReplyMessage {
  bool ok = true;
  nlohmann::json value;  // when ok
  std::string error;     // when not ok
};

// {"ok": true, "value": …} or {"ok": false, "error": "…"}.
void to_json(nlohmann::json& out, const ReplyMessage& message);

ReplyMessage reply_message(const Result<nlohmann::json>& outcome);

// Sends the outcome on the channel once; whether the page received it is not looked at.
void send_reply(const desktop::PageChannel& reply, const Result<nlohmann::json>& outcome);

} // namespace velmo
