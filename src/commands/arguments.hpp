// Reading a command's keyed arguments from a call, by the types of its list. Each reader gives
// the value, "absent" for an optional argument, or the rejection text that names the command
// and the key.
#pragma once

#include "commands/command_table.hpp"
#include "common/result.hpp"
#include "desktop/invoke.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace velmo {

// The C++ type of a body's parameter for each argument type:
//   string → std::string, boolean → bool, u16 → std::uint16_t, u32 → std::uint32_t,
//   whole → std::uint64_t, number → double, strings → std::vector<std::string>,
//   json → nlohmann::json, channel → desktop::Channel, record → the record type (with from_json);
//   an optional argument → std::optional of that type.
template <class T>
struct ArgTraits {
  static constexpr ArgType type = ArgType::record;
  static constexpr bool optional = false;
};
template <> struct ArgTraits<std::string> { static constexpr ArgType type = ArgType::string; static constexpr bool optional = false; };
template <> struct ArgTraits<bool> { static constexpr ArgType type = ArgType::boolean; static constexpr bool optional = false; };
template <> struct ArgTraits<std::uint16_t> { static constexpr ArgType type = ArgType::u16; static constexpr bool optional = false; };
template <> struct ArgTraits<std::uint32_t> { static constexpr ArgType type = ArgType::u32; static constexpr bool optional = false; };
template <> struct ArgTraits<std::uint64_t> { static constexpr ArgType type = ArgType::whole; static constexpr bool optional = false; };
template <> struct ArgTraits<double> { static constexpr ArgType type = ArgType::number; static constexpr bool optional = false; };
template <> struct ArgTraits<std::vector<std::string>> { static constexpr ArgType type = ArgType::strings; static constexpr bool optional = false; };
template <> struct ArgTraits<nlohmann::json> { static constexpr ArgType type = ArgType::json; static constexpr bool optional = false; };
template <> struct ArgTraits<desktop::Channel> { static constexpr ArgType type = ArgType::channel; static constexpr bool optional = false; };
template <class T>
struct ArgTraits<std::optional<T>> {
  static constexpr ArgType type = ArgTraits<T>::type;
  static constexpr bool optional = true;
};

namespace detail {

// The argument's JSON value; nullptr when an optional argument is absent.
std::expected<const nlohmann::json*, std::string> find_argument(const desktop::Invoke& call, const ArgSpec& decl);
// "invalid args `{key}` for command `{command}`: {complaint}"
std::string invalid_argument(const desktop::Invoke& call, const ArgSpec& decl, std::string_view complaint);
// The JSON reader's complaint for a value of the wrong type or range, or none when it fits.
std::optional<std::string> check_value(const nlohmann::json& value, ArgType type);

template <class T>
std::expected<T, std::string> convert(const desktop::Invoke& call, const ArgSpec& decl, const nlohmann::json& value) {
  constexpr ArgType type = ArgTraits<T>::type;
  if constexpr (type == ArgType::channel) {
    auto channel = call.channel(value);
    if (!channel) return std::unexpected(invalid_argument(call, decl, channel.error()));
    return std::move(*channel);
  } else if constexpr (type == ArgType::record) {
    try {
      return value.get<T>();
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(invalid_argument(call, decl, e.what()));
    }
  } else {
    if (auto complaint = check_value(value, type)) return std::unexpected(invalid_argument(call, decl, *complaint));
    return value.get<T>();
  }
}

} // namespace detail

// Reads one argument whose body parameter has type T (see ArgTraits).
template <class T>
std::expected<T, std::string> read_argument(const desktop::Invoke& call, const ArgSpec& decl) {
  auto found = detail::find_argument(call, decl);
  if (!found) return std::unexpected(std::move(found).error());
  if constexpr (ArgTraits<T>::optional) {
    if (!*found) return T{};
    auto value = detail::convert<typename T::value_type>(call, decl, **found);
    if (!value) return std::unexpected(std::move(value).error());
    return T(std::move(*value));
  } else {
    return detail::convert<T>(call, decl, **found);
  }
}

} // namespace velmo
