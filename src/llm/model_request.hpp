// The one procedure by which the program talks to a model: post a prepared body to a resolved
// provider, retry failed connections, gateways' pages and rejected parameters, bound every wait,
// and hand every event of the answer (errors included) to the caller's sink.
#pragma once

#include "http/client.hpp"
#include "llm/reply_stream.hpp"
#include "llm/resolved_provider.hpp"
#include "llm/stream_event.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace velmo {

struct ProviderHttp;

// The waits of a model request; registered as a state object only by tests that shorten them
// (callers read them with AppHandle::state_or_default).
struct ModelRequestTimings {
  // Before the first, second and third retry after a failed connection or a gateway's page;
  // there is no fourth.
  std::array<std::chrono::milliseconds, 3> backoff = {std::chrono::seconds(2), std::chrono::seconds(5),
                                                      std::chrono::seconds(10)};
  // The longest wait for the response head, for one piece of a streamed body, or for a whole body.
  std::chrono::milliseconds wait_limit = std::chrono::seconds(300);
};

// Takes one event of the answer; false asks the request to stop at once.
using ModelSink = std::function<bool(StreamEvent&&)>;

// Everything one request needs, prepared by its caller.
struct ModelRequest {
  http::Client client;         // provider_client's choice for the provider's address
  ResolvedProvider provider;
  nlohmann::json& body;        // the request body; a parameter retry changes it in place
  std::optional<std::string> key;  // for the key headers and to mask in error texts
  ModelRequestTimings timings;
  ReplyState reply;            // made for the provider's format
  ModelSink sink;
};

// A request to `provider` with its client, its key and a reply state of its format.
ModelRequest model_request(const ProviderHttp& http, ResolvedProvider provider, nlohmann::json& body, ModelSink sink,
                           ModelRequestTimings timings = {});

// Sends the request and hands the answer's events to the sink, in order: the reply's own events
// ending in one Done or Error, or one Error that words the failure (the key headers refused, no
// connection after 4 attempts, an error status, no answer within the wait limit, a broken
// stream). Returns when the answer is complete, after that error, or when the sink asks to stop.
// A stop of `stop` ends it at its next wait by throwing rt::Cancelled.
void send_model_request(ModelRequest& request, std::stop_token stop);

// Error "Провайдер не отвечает".
StreamEvent provider_not_responding();

}  // namespace velmo
