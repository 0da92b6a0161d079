// The service's event streams: the progress of an assistant message that the service produces,
// relayed to the interface, with reconnects while the connection keeps failing.
#pragma once

#include "common/result.hpp"

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

namespace desktop {
class AppHandle;
class PageChannel;
}

namespace velmo {

class Api;

// The waits between failed connections; registered as a state object only by tests that
// shorten them.
struct EventStreamTimings {
  std::chrono::milliseconds step = std::chrono::seconds(2);  // the n-th wait in a row is n steps
  std::chrono::milliseconds longest = std::chrono::seconds(15);
  std::uint32_t attempts = 40;  // failed connections in a row before the stream gives up
};

// Follows the message's stream until its "done" event, the interface's channel going, a stop, or
// an error: null, or the error's text ("недопустимый id сообщения", "не выполнен вход", "нужно
// войти", the service's error text, "нет связи с сайтом").
[[nodiscard]] Result<std::nullptr_t> stream_message_events(const desktop::AppHandle& app, const std::string& message_id,
                                                           const desktop::PageChannel& on_event, std::stop_token stop);

// The command api_events: the stream under its message id, replacing (stopping) an older one.
[[nodiscard]] Result<std::nullptr_t> api_events(const desktop::AppHandle& app, const std::string& message_id,
                                                const desktop::PageChannel& on_event);

// The command api_events_close: stops the message's stream, if one runs.
void api_events_close(Api& api, const std::string& message_id);

}  // namespace velmo
