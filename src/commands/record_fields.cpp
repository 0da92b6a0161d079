// Record members read with the argument reader's own complaints.
#include "commands/record_fields.hpp"

#include "common/json_complaints.hpp"
#include "desktop/args.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmo {

namespace {

using desktop::ArgType;

// The value when it fits `type`; the JSON reader's complaint when it does not.
template <class T>
Result<std::optional<T>> optional_of(const nlohmann::json* value, ArgType type) {
  // A missing member and an explicit null both read as none, so neither reaches the type check.
  if (!value || value->is_null()) return std::optional<T>();
  // Must come before get<T>(), which throws on a value of another type and converts numbers
  // without a range check: 4294967296 read as a std::uint32_t would become 0.
  if (auto complaint = desktop::detail::check_value(*value, type)) return fail(std::move(*complaint));
  return std::optional<T>(value->get<T>());
}

}  // namespace

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

// The result keeps the address of `value`, not a copy, so the JSON must outlive the RecordFields
// and every pointer that find() or required() returns.
Result<RecordFields> RecordFields::of(const nlohmann::json& value, std::string_view what) {
  if (value.is_object()) return RecordFields(value);
  return fail(invalid_type_text(value, what));
}

const nlohmann::json* RecordFields::find(std::string_view key) const {
  // m_object is an object here because the constructor is private and of() lets nothing else
  // through.
  auto found = m_object->find(key);
  return found == m_object->end() ? nullptr : &*found;
}

// Only absence fails. A null member comes back as a pointer to a JSON null, so a null pointer
// never leaves this function as a success.
Result<const nlohmann::json*> RecordFields::required(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (!value) return fail(missing_field(key));
  return value;
}

Result<std::string> RecordFields::text(std::string_view key) const {
  // TRY returns the missing-field error at once. Unlike in optional_text(), a null goes on to the
  // type check instead of counting as none.
  const nlohmann::json* value = TRY(required(key));
  if (auto complaint = desktop::detail::check_value(*value, ArgType::string)) return fail(std::move(*complaint));
  return value->get<std::string>();
}

Result<std::optional<std::string>> RecordFields::optional_text(std::string_view key) const {
  return optional_of<std::string>(find(key), ArgType::string);
}

Result<std::optional<bool>> RecordFields::optional_flag(std::string_view key) const {
  return optional_of<bool>(find(key), ArgType::boolean);
}

Result<std::optional<std::int64_t>> RecordFields::optional_integer(std::string_view key) const {
  return optional_of<std::int64_t>(find(key), ArgType::integer);
}

Result<std::optional<std::uint32_t>> RecordFields::optional_u32(std::string_view key) const {
  return optional_of<std::uint32_t>(find(key), ArgType::u32);
}

Result<std::optional<std::uint64_t>> RecordFields::optional_whole(std::string_view key) const {
  return optional_of<std::uint64_t>(find(key), ArgType::whole);
}

Result<std::optional<double>> RecordFields::optional_number(std::string_view key) const {
  return optional_of<double>(find(key), ArgType::number);
}

Status read_elements(const nlohmann::json& value, FunctionRef<Status(const nlohmann::json&)> read) {
  if (!value.is_array()) return fail(invalid_type_text(value, "a sequence"));
  // Elements are read in array order, and an empty array succeeds without a call to `read`. After
  // a failure, whatever `read` did for earlier elements stands, so a caller collecting items must
  // discard them itself, as the vector form of read_record does by returning the error.
  for (const nlohmann::json& element : value) TRY(read(element));
  return {};
}

}  // namespace velmo
