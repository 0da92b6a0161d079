/*
 * Keeps the value behind a pointer, where a null pointer reads as JSON null. The special members
 * are defined here because unique_ptr needs the complete json type to destroy it.
 */
#include "common/json_value.hpp"

#include <nlohmann/json.hpp>

namespace velmo {

JsonValue::JsonValue() = default;
JsonValue::JsonValue(nlohmann::json value) : m_value(std::make_unique<nlohmann::json>(std::move(value))) {}
JsonValue::JsonValue(const JsonValue& other) : m_value(other.m_value ? std::make_unique<nlohmann::json>(*other.m_value) : nullptr) {}
JsonValue::JsonValue(JsonValue&& other) noexcept = default;
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;
JsonValue::~JsonValue() = default;

JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) m_value = other.m_value ? std::make_unique<nlohmann::json>(*other.m_value) : nullptr;
  return *this;
}

const nlohmann::json& JsonValue::operator*() const {
  static const nlohmann::json null_value;
  return m_value ? *m_value : null_value;
}

// Allocates even when the caller only reads, since the returned reference may be written through.
nlohmann::json& JsonValue::operator*() {
  if (!m_value) m_value = std::make_unique<nlohmann::json>();
  return *m_value;
}

// Both sides are const, so an empty value equals a stored null without allocating.
bool operator==(const JsonValue& a, const JsonValue& b) { return *a == *b; }

} // namespace velmo
