// Calls from pages: payloads, the once-only resolver and channel references.
#include "desktop/invoke.hpp"

#include <cassert>

namespace desktop {

const nlohmann::json& Payload::json() const {
  static const nlohmann::json null_value;
  if (const auto* value = std::get_if<nlohmann::json>(&m_value)) return *value;
  return null_value;
}

void Resolver::resolve(nlohmann::json value) { answer({true, std::move(value)}); }

void Resolver::reject(nlohmann::json value) { answer({false, std::move(value)}); }

void Resolver::answer(Answer answer) {
  assert(!m_answered && "a call is answered once");
  if (m_answered) return;
  m_answered = true;
  if (m_sink) m_sink(std::move(answer));
}

std::optional<std::string> channel_ref_id(const nlohmann::json& value) {
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  auto found = value.find(channel_ref_key);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  const auto& id = found->get_ref<const std::string&>();
  if (id.empty()) return std::nullopt;
  return id;
}

nlohmann::json channel_ref(std::string_view id) { return {{std::string(channel_ref_key), std::string(id)}}; }

velmo::Result<Channel> Invoke::channel(const nlohmann::json& ref) const {
  auto id = channel_ref_id(ref);
  if (!id) return velmo::fail("expected a channel reference {\"$channel\": \"<id>\"}");
  if (!channels) return velmo::fail("the call came from no page, so it has no channels");
  return Channel(channels, std::move(*id));
}

} // namespace desktop
