// One call from a page, and the channels that a page makes for a call.
#pragma once

#include "common/function_ref.hpp"
#include "common/json_value.hpp"
#include "common/result.hpp"
#include "desktop/app_handle.hpp"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace desktop {

// Raw bytes sent as a call's payload, with the request headers (names in lower case).
struct RawBody {
  std::string bytes;
  std::map<std::string, std::string> headers;
};

// A call's payload: a JSON value, or raw bytes with headers.
class Payload {
 public:
  Payload();  // an empty object
  Payload(nlohmann::json json);
  Payload(RawBody raw) : m_value(std::move(raw)) {}

  bool is_raw() const { return std::holds_alternative<RawBody>(m_value); }
  // The JSON value; null for a raw payload.
  const nlohmann::json& json() const;
  // The raw body, or null for a JSON payload.
  const RawBody* raw() const { return std::get_if<RawBody>(&m_value); }

 private:
  std::variant<velmo::JsonValue, RawBody> m_value;
};

// One answer to a call (desktop/answer.hpp).
struct Answer;

// Answers a call exactly once. Move-only; answering twice is a programming error. A resolver
// dropped without an answer rejects the call, so that no page waits for an answer forever.
class Resolver {
 public:
  using Sink = std::move_only_function<void(Answer)>;

  // `command` names the call in the rejection of a dropped resolver.
  Resolver(Sink sink, std::string command);
  Resolver(Resolver&& other) noexcept;
  Resolver& operator=(Resolver&& other) noexcept;
  ~Resolver();

  void resolve(nlohmann::json value);
  void reject(nlohmann::json value);
  bool answered() const { return m_answered; }

 private:
  void answer(Answer answer);
  void reject_unanswered();

  std::unique_ptr<Sink> m_sink;  // boxed, so that this header needs no whole Answer
  std::string m_command;
  bool m_answered = false;
};

// Where the messages of a call's channels go: the calling page, or a recorder in tests.
class PageChannelSink {
 public:
  virtual ~PageChannelSink() = default;
  // `message_json` is one JSON value as text. False when the page (or the page that made the
  // channel) is gone.
  virtual bool send_text(const std::string& channel_id, std::string message_json) = 0;
  // The same message already in its envelope, as protocol::channel_message writes it, the
  // message at [message_at, message_at + message_size). A sink that passes envelopes on takes
  // it as it stands; by default the message is cut out and sent as send_text.
  virtual bool send_envelope(const std::string& channel_id, std::string envelope, std::size_t message_at,
                             std::size_t message_size) {
    return send_text(channel_id, envelope.substr(message_at, message_size));
  }
};

// A channel that the page made for one call: the value {"$channel": "<id>"} of an argument.
// Messages arrive at the page in the order sent. Copyable and usable from any thread; a
// default-made one belongs to no page and every send fails.
class PageChannel {
 public:
  PageChannel() = default;
  PageChannel(std::shared_ptr<PageChannelSink> sink, std::string id) : m_sink(std::move(sink)), m_id(std::move(id)) {}
  const std::string& id() const { return m_id; }
  // False when the page or its channel is gone; a failed send has no other effect.
  bool send(const nlohmann::json& message) const;
  // The same with the message already written as JSON text (sent as it stands, never read).
  bool send_text(std::string message_json) const;
  // The same with the message's JSON text appended by `write` to the string it is handed, which
  // is already its envelope: one string per message.
  bool send_written(velmo::FunctionRef<void(std::string&)> write) const;

 private:
  std::shared_ptr<PageChannelSink> m_sink;
  std::string m_id;
};

inline constexpr std::string_view channel_ref_key = "$channel";

// The channel id of a reference {"$channel": "<id>"} (a non-empty string), or none.
std::optional<std::string> channel_ref_id(const nlohmann::json& value);
nlohmann::json channel_ref(std::string_view id);

struct Invoke {
  std::string command;
  Payload payload;
  std::string window_label;
  std::string webview_label;
  std::string page_url;
  Resolver resolver;
  AppHandle app;
  std::shared_ptr<PageChannelSink> channels;

  // The channel that a reference in the payload names, bound to the calling page.
  velmo::Result<PageChannel> channel(const nlohmann::json& ref) const;
  // The calling window, when it still exists.
  std::optional<Window> window() const { return app.window(window_label); }
};

} // namespace desktop
