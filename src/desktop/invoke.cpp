// Calls from pages: payloads, the once-only resolver and channel references.
#include "desktop/invoke.hpp"

#include "desktop/answer.hpp"
#include "desktop/page_protocol.hpp"

#include <fmt/format.h>

#include <cassert>

namespace desktop {

// Holds the values that travel with a page's call and the ways back to the page. A call is
// answered through its resolver, whose resolve, reject and drop paths meet in one function that
// lets a single answer reach the sink. Channel messages go instead through a sink shared by the
// call's channels, which are made from references found in the payload.
Payload::Payload() : m_value(velmo::JsonValue(nlohmann::json::object())) {}
Payload::Payload(nlohmann::json json) : m_value(velmo::JsonValue(std::move(json))) {}

// A raw payload yields a function-local static null, so the returned reference stays valid after
// the call.
const nlohmann::json& Payload::json() const {
  static const nlohmann::json null_value;
  if (const auto* value = std::get_if<velmo::JsonValue>(&m_value)) return **value;
  return null_value;
}

Resolver::Resolver(Sink sink, std::string command)
    : m_sink(std::make_unique<Sink>(std::move(sink))), m_command(std::move(command)) {}

// The source is left marked as answered, so its destructor sends no rejection for a call that now
// belongs to the new resolver.
Resolver::Resolver(Resolver&& other) noexcept
    : m_sink(std::move(other.m_sink)), m_command(std::move(other.m_command)),
      m_answered(std::exchange(other.m_answered, true)) {}

Resolver& Resolver::operator=(Resolver&& other) noexcept {
  if (this == &other) return *this;
  // The call held so far must be rejected before its sink is overwritten, or its page would get no
  // answer.
  reject_unanswered();
  m_sink = std::move(other.m_sink);
  m_command = std::move(other.m_command);
  m_answered = std::exchange(other.m_answered, true);
  return *this;
}

Resolver::~Resolver() { reject_unanswered(); }

void Resolver::reject_unanswered() {
  if (m_answered || !m_sink || !*m_sink) return;
  answer({false, fmt::format("command {} ended without an answer", m_command)});
}

void Resolver::resolve(nlohmann::json value) { answer({true, std::move(value)}); }

void Resolver::reject(nlohmann::json value) { answer({false, std::move(value)}); }

void Resolver::answer(Answer answer) {
  assert(!m_answered && "a call is answered once");
  if (m_answered) return;
  // Set before the sink runs, so the destructor sends no second answer even if the sink throws.
  m_answered = true;
  if (m_sink && *m_sink) (*m_sink)(std::move(answer));
}

bool PageChannel::send(const nlohmann::json& message) const { return send_text(protocol::json_text(message)); }

bool PageChannel::send_text(std::string message_json) const {
  if (!m_sink) return false;
  return m_sink->send_text(m_id, std::move(message_json));
}

bool PageChannel::send_written(velmo::FunctionRef<void(std::string&)> write) const {
  if (!m_sink) return false;
  std::string envelope;
  envelope.reserve(m_id.size() + 160); // room for most short messages
  protocol::append_channel_message_start(envelope, m_id);
  // With id "7" the opening text takes 42 bytes, so a written `true` lies at [42, 46) and the
  // closing brace follows, outside the measured size.
  const std::size_t message_at = envelope.size();
  write(envelope);
  const std::size_t message_size = envelope.size() - message_at;
  envelope += '}';
  return m_sink->send_envelope(m_id, std::move(envelope), message_at, message_size);
}

std::optional<std::string> channel_ref_id(const nlohmann::json& value) {
  // An object with further members beside the key counts as ordinary data, not as a reference.
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  auto found = value.find(channel_ref_key);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  const auto& id = found->get_ref<const std::string&>();
  if (id.empty()) return std::nullopt;
  return id;
}

nlohmann::json channel_ref(std::string_view id) { return {{std::string(channel_ref_key), std::string(id)}}; }

velmo::Result<PageChannel> Invoke::channel(const nlohmann::json& ref) const {
  auto id = channel_ref_id(ref);
  if (!id) return velmo::fail("expected a channel reference {\"$channel\": \"<id>\"}");
  if (!channels) return velmo::fail("the call came from no page, so it has no channels");
  // The channel shares ownership of the sink, so it can outlive this call.
  return PageChannel(channels, std::move(*id));
}

} // namespace desktop
