// The one message on a reply channel: the outcome of a reply command's body.
#pragma once

#include "common/result.hpp"
#include "desktop/invoke.hpp"

#include <nlohmann/json_fwd.hpp>

namespace velmo {

// Sends the outcome on the channel once, as {"ok": true, "value": …} or {"ok": false, "error": "…"};
// whether the page received it is not looked at.
void send_reply(const desktop::PageChannel& reply, const Result<nlohmann::json>& outcome);

} // namespace velmo
