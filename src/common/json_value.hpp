// A JSON value kept in a record whose header should not need the whole JSON header.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>

namespace velmo {

// Owns one JSON value (null when made empty or moved from); copies are deep, equality compares
// the values. Read and written through * and ->, as an optional.
class JsonValue {
 public:
  JsonValue();
  JsonValue(nlohmann::json value);
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  const nlohmann::json& operator*() const;
  nlohmann::json& operator*();
  const nlohmann::json* operator->() const { return &**this; }
  nlohmann::json* operator->() { return &**this; }

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  std::unique_ptr<nlohmann::json> m_value;
};

} // namespace velmo
