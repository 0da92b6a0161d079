// The bounded reader: nlohmann's parser is iterative, so its SAX events are counted here and the
// value is built by hand, never deeper than the limit.
#include "common/bounded_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace velmo {

namespace {

using nlohmann::json;

class BoundedBuilder {
 public:
  explicit BoundedBuilder(const JsonLimits& limits) : m_limits(limits) {}

  bool null() { return scalar(nullptr); }
  bool boolean(bool value) { return scalar(value); }
  bool number_integer(json::number_integer_t value) { return scalar(value); }
  bool number_unsigned(json::number_unsigned_t value) { return scalar(value); }
  bool number_float(json::number_float_t value, const json::string_t& /*text*/) { return scalar(value); }
  bool string(json::string_t& value) { return scalar(std::move(value)); }
  bool binary(json::binary_t& value) { return scalar(json::binary(std::move(value))); }

  bool start_object(std::size_t /*elements*/) { return open(json::value_t::object); }
  bool start_array(std::size_t /*elements*/) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& key) {
    if (m_skipping > 0) return true;
    auto& members = m_stack.back()->get_ref<json::object_t&>();
    auto [member, inserted] = members.try_emplace(std::move(key));
    if (!inserted) m_read.repeated.push_back({place_of_top(), member->first});
    // The map's nodes stay where they are, so the key is kept by address, not copied.
    m_last_key = &member->first;
    if (m_stack.size() == 1) m_top_key = &member->first;
    m_slot = &member->second;
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const json::exception& error) {
    m_error = JsonError{JsonErrorKind::syntax, error.what()};
    return false;
  }

  std::optional<JsonError> take_error() { return std::move(m_error); }
  JsonRead take_read() { return std::move(m_read); }

 private:
  bool scalar(json value) {
    if (m_skipping == 0) put(std::move(value));
    return true;
  }

  bool open(json::value_t kind) {
    if (m_skipping > 0) {
      ++m_skipping;
      return true;
    }
    if (m_stack.size() >= m_limits.max_depth) return too_deep();
    Place place = place_of_next();
    m_stack.push_back(put(json(kind)));
    m_place.push_back(place);
    return true;
  }

  bool close() {
    if (m_skipping > 0) {
      --m_skipping;
      return true;
    }
    m_stack.pop_back();
    m_place.pop_back();
    return true;
  }

  // Inside a member of a top-level object, DeepMember::drop skips the rest of that member: the
  // containers open in it and the one being opened.
  bool too_deep() {
    bool in_member = !m_stack.empty() && m_stack.front()->is_object();
    if (m_limits.deep_member == DeepMember::drop && in_member) {
      m_skipping = m_stack.size();
      m_stack.resize(1);
      m_place.resize(1);
      std::string name = *m_top_key;
      m_stack.front()->erase(name);
      if (std::find(m_read.dropped.begin(), m_read.dropped.end(), name) == m_read.dropped.end())
        m_read.dropped.push_back(std::move(name));
      return true;
    }
    m_error = JsonError{JsonErrorKind::too_deep, fmt::format("JSON nested deeper than {} levels", m_limits.max_depth)};
    return false;
  }

  // Puts a value where the text has it: the top, the end of the open array, or the member whose
  // key came last.
  json* put(json value) {
    if (m_stack.empty()) {
      m_read.value = std::move(value);
      return &m_read.value;
    }
    json& parent = *m_stack.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *m_slot = std::move(value);
    return m_slot;
  }

  // Where a container lies in its parent: under a member's key, or at an array position. Made
  // into text only for the rare repeated member.
  struct Place {
    const std::string* key = nullptr;
    std::size_t index = 0;
  };

  Place place_of_next() const {
    if (m_stack.empty()) return {};
    if (m_stack.back()->is_array()) return {nullptr, m_stack.back()->size()};
    return {m_last_key, 0};
  }

  std::vector<std::string> place_of_top() const {
    std::vector<std::string> names;
    for (std::size_t i = 1; i < m_place.size(); ++i)
      names.push_back(m_place[i].key ? *m_place[i].key : std::to_string(m_place[i].index));
    return names;
  }

  const JsonLimits& m_limits;
  JsonRead m_read;
  std::vector<json*> m_stack;  // the open containers, outermost first
  std::vector<Place> m_place;  // where each of them lies in its parent
  json* m_slot = nullptr;      // the member whose key came last
  const std::string* m_last_key = nullptr;
  const std::string* m_top_key = nullptr;  // the member of the top-level object being read
  std::size_t m_skipping = 0;              // containers open in a member being dropped
  std::optional<JsonError> m_error;
};

}  // namespace

std::expected<JsonRead, JsonError> read_json(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes) {
    return std::unexpected(JsonError{
        JsonErrorKind::too_large, fmt::format("JSON text of {} bytes, more than {}", text.size(), limits.max_bytes)});
  }
  BoundedBuilder builder(limits);
  bool parsed = false;
  try {
    parsed = json::sax_parse(text.data(), text.data() + text.size(), &builder);
  } catch (const json::exception& error) {
    return std::unexpected(JsonError{JsonErrorKind::syntax, error.what()});
  }
  if (auto error = builder.take_error()) return std::unexpected(std::move(*error));
  if (!parsed) return std::unexpected(JsonError{JsonErrorKind::syntax, "not a JSON text"});
  return builder.take_read();
}

}  // namespace velmo
