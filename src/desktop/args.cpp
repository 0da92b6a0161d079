// Argument lookup and the JSON reader's complaints.
#include "desktop/args.hpp"

#include "common/json_complaints.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace desktop {

// Turns one keyed value of a command's JSON payload into a C++ value or a rejection text. The
// header's read_argument first calls find_argument for the key, and its convert then hands a plain
// type to the read_plain overload that matches its type tag. Every overload goes through
// read_checked, which converts the JSON only after check_value has accepted it. Records and
// channels are read in convert itself. Nothing here keeps state between calls.
std::string_view arg_type_word(ArgType type) {
  switch (type) {
    case ArgType::string: return "string";
    case ArgType::boolean: return "boolean";
    case ArgType::u16: return "u16";
    case ArgType::u32: return "u32";
    case ArgType::whole: return "unsigned whole number";
    case ArgType::integer: return "whole number";
    case ArgType::number: return "number";
    case ArgType::strings: return "list of strings";
    case ArgType::json: return "JSON";
    case ArgType::record: return "record";
    case ArgType::channel: return "channel";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "?";
}

namespace detail {

namespace {

std::optional<std::string> check_unsigned(const nlohmann::json& value, std::uint64_t max, std::string_view name) {
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() <= max) return std::nullopt;
    return fmt::format("invalid value: {}, expected {}", velmo::describe_json_value(value), name);
  }
  // The JSON parser stores whole numbers from 0 up as unsigned, so what arrives here is normally
  // negative: -1 is a wrong value, while 1.5 or "1" falls through to the wrong-type complaint.
  if (value.is_number_integer()) return fmt::format("invalid value: {}, expected {}", velmo::describe_json_value(value), name);
  return velmo::invalid_type_text(value, name);
}

} // namespace

// The pointer leads into the call's own payload, so it must not outlive the call.
std::expected<const nlohmann::json*, std::string> find_argument(const Invoke& call, const ArgSpec& decl) {
  // Comes before the optional check, so even an optional argument is rejected on a raw payload.
  if (call.payload.is_raw()) {
    return std::unexpected(fmt::format("command {} cannot read key {} from a raw-bytes payload", call.command, decl.key));
  }
  const nlohmann::json& payload = call.payload.json();
  const nlohmann::json* value = nullptr;
  // A payload that is no object, such as an array or null, counts as one without the key.
  if (payload.is_object()) {
    auto found = payload.find(decl.key);
    if (found != payload.end()) value = &*found;
  }
  // Only null and a missing key count as absent; an optional argument of the wrong type is still
  // returned and fails in the later check.
  if (decl.optional) return value && !value->is_null() ? value : nullptr;
  if (!value) return std::unexpected(fmt::format("command {} missing required key {}", call.command, decl.key));
  // An explicit null passes here, so that a json argument can accept it; the other plain types
  // reject it in check_value.
  return value;
}

std::string invalid_argument(const Invoke& call, std::string_view key, std::string_view complaint) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, call.command, complaint);
}

std::optional<std::string> check_value(const nlohmann::json& value, ArgType type) {
  switch (type) {
    case ArgType::string:
      if (value.is_string()) return std::nullopt;
      return velmo::invalid_type_text(value, "a string");
    case ArgType::boolean:
      if (value.is_boolean()) return std::nullopt;
      return velmo::invalid_type_text(value, "a boolean");
    case ArgType::u16: return check_unsigned(value, std::numeric_limits<std::uint16_t>::max(), "u16");
    case ArgType::u32: return check_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
    case ArgType::whole: return check_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
    case ArgType::integer:
      // 9223372036854775807 is the largest value that fits. One more is still a whole number to
      // the JSON library, but would turn negative when read as a signed 64-bit integer.
      if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        return fmt::format("invalid value: {}, expected i64", velmo::describe_json_value(value));
      }
      if (value.is_number_integer()) return std::nullopt;
      return velmo::invalid_type_text(value, "i64");
    case ArgType::number:
      // Whole numbers pass too, so 3 is read as 3.0.
      if (value.is_number()) return std::nullopt;
      return velmo::invalid_type_text(value, "f64");
    case ArgType::strings:
      if (!value.is_array()) return velmo::invalid_type_text(value, "a sequence");
      // The first item that is no string decides the complaint; an empty array passes.
      for (const auto& item : value) {
        if (!item.is_string()) return velmo::invalid_type_text(item, "a string");
      }
      return std::nullopt;
    case ArgType::json:
      return std::nullopt;
    case ArgType::record:
    case ArgType::channel:
      break;
  }
  return "unexpected argument type";
}

namespace {

// The check has to come first: get<T>() throws on a wrong type but does not check ranges, so 70000
// read as a 16-bit number would silently become 4464.
template <class T>
ArgRead<T> read_checked(const Invoke& call, const ArgSpec& arg, const nlohmann::json& value) {
  if (auto complaint = check_value(value, ArgTraits<T>::type)) {
    return std::unexpected(invalid_argument(call, arg.key, *complaint));
  }
  return value.get<T>();
}

} // namespace

// The unnamed last parameter only selects the overload, because the return type alone could not.
ArgRead<std::string> read_plain(const Invoke& call, const ArgSpec& arg, const nlohmann::json& value,
                                std::type_identity<std::string>) {
  return read_checked<std::string>(call, arg, value);
}
ArgRead<bool> read_plain(const Invoke& call, const ArgSpec& arg, const nlohmann::json& value,
                         std::type_identity<bool>) {
  return read_checked<bool>(call, arg, value);
}
ArgRead<std::uint16_t> read_plain(const Invoke& call, const ArgSpec& arg, const nlohmann::json& value,
                                  std::type_identity<std::uint16_t>) {
  return read_checked<std::uint16_t>(call, arg, value);
}
ArgRead<std::uint32_t> read_plain(const Invoke& call, const ArgSpec& arg, const nlohmann::json& value,
                                  std::type_identity<std::uint32_t>) {
  return read_checked<std::uint32_t>(call, arg, value);
}
ArgRead<std::uint64_t> read_plain(const Invoke& call, const ArgSpec& arg, const nlohmann::json& value,
                                  std::type_identity<std::uint64_t>) {
  return read_checked<std::uint64_t>(call, arg, value);
}
ArgRead<std::int64_t> read_plain(const Invoke& call, const ArgSpec& arg, const nlohmann::json& value,
                                 std::type_identity<std::int64_t>) {
  return read_checked<std::int64_t>(call, arg, value);
}
ArgRead<double> read_plain(const Invoke& call, const ArgSpec& arg, const nlohmann::json& value,
                           std::type_identity<double>) {
  return read_checked<double>(call, arg, value);
}
ArgRead<std::vector<std::string>> read_plain(const Invoke& call, const ArgSpec& arg, const nlohmann::json& value,
                                             std::type_identity<std::vector<std::string>>) {
  return read_checked<std::vector<std::string>>(call, arg, value);
}
// check_value accepts any JSON here, so this read is not rejected and yields a copy independent of
// the payload.
ArgRead<nlohmann::json> read_plain(const Invoke& call, const ArgSpec& arg, const nlohmann::json& value,
                                   std::type_identity<nlohmann::json>) {
  return read_checked<nlohmann::json>(call, arg, value);
}

} // namespace detail

} // namespace desktop
