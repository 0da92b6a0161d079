// Reading the members of a record argument (a JSON object the page sends as one key, such as a
// note or a chat). A record's reader says what is wrong in the JSON reader's words, and the
// dispatcher puts that after "invalid args `{key}` for command `{command}`: ", so a rejection
// ends with "missing field `title`" or "invalid type: integer `5`, expected a string". Members
// the record does not know are ignored.
#pragma once

#include "common/function_ref.hpp"
#include "common/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velmo {

class RecordFields {
 public:
  // The object's members; anything but an object is refused with
  // "invalid type: {value}, expected {what}" (`what` such as "struct NoteInput").
  [[nodiscard]] static Result<RecordFields> of(const nlohmann::json& value, std::string_view what);

  // The member's value; null when the object has no such member.
  const nlohmann::json* find(std::string_view key) const;

  // A string that must be there: "missing field `{key}`" when it is not.
  [[nodiscard]] Result<std::string> text(std::string_view key) const;
  // A string, or none when the member is missing or null.
  [[nodiscard]] Result<std::optional<std::string>> optional_text(std::string_view key) const;
  // true or false, or none when missing or null.
  [[nodiscard]] Result<std::optional<bool>> optional_flag(std::string_view key) const;
  // Any whole number, or none when missing or null.
  [[nodiscard]] Result<std::optional<std::int64_t>> optional_integer(std::string_view key) const;
  // A whole number 0 … 4294967295, or none when missing or null.
  [[nodiscard]] Result<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
  // A whole number from 0 up (64 bits), or none when missing or null.
  [[nodiscard]] Result<std::optional<std::uint64_t>> optional_whole(std::string_view key) const;
  // Any JSON number, or none when missing or null.
  [[nodiscard]] Result<std::optional<double>> optional_number(std::string_view key) const;
  // Any member that must be there, as it stands (null included).
  [[nodiscard]] Result<const nlohmann::json*> required(std::string_view key) const;

 private:
  explicit RecordFields(const nlohmann::json& object) : m_object(&object) {}
  const nlohmann::json* m_object;
};

// "missing field `{key}`"
std::string missing_field(std::string_view key);

// Hands each element of a JSON array to `read`, stopping at its first failure; anything but an
// array is refused with "invalid type: {value}, expected a sequence".
[[nodiscard]] Status read_elements(const nlohmann::json& value, FunctionRef<Status(const nlohmann::json&)> read);

// A list argument of records, read element by element with the record's own reader.
template <class T>
  requires requires(const nlohmann::json& element) {
    { read_record(element, std::type_identity<T>{}) } -> std::same_as<Result<T>>;
  }
[[nodiscard]] Result<std::vector<T>> read_record(const nlohmann::json& value, std::type_identity<std::vector<T>>) {
  std::vector<T> items;
  TRY(read_elements(value, [&](const nlohmann::json& element) -> Status {
    items.push_back(TRY(read_record(element, std::type_identity<T>{})));
    return {};
  }));
  return items;
}

}  // namespace velmo
