// Reading a call's keyed arguments. A command describes its arguments as a small struct whose
// members are named exactly as the payload's keys:
//
//   struct GitDiffArgs {
//     std::string repo;
//     std::string path;
//     bool staged = false;
//   };
//   VELMO_ARGS(GitDiffArgs, repo, path, staged)
//
// read_args<GitDiffArgs>(call) reads the keys in that order (the first that fails decides the
// rejection, which names the command and the key) and arg_specs<GitDiffArgs>() lists them. The
// member's type decides what is accepted:
//   std::string: a string; bool: true or false; std::uint16_t, std::uint32_t: a whole number in
//   range; std::uint64_t: a whole number from 0 up; std::int64_t: any whole number; double: any
//   number; std::vector<std::string>: an array of strings; nlohmann::json: any value, null
//   included; PageChannel: a channel the page made; std::optional<T>: T, or null or a missing
//   key for "absent"; any other type is a record, read by its own
//   `velmo::Result<T> read_record(const nlohmann::json&, std::type_identity<T>)`.
#pragma once

#include "common/result.hpp"
#include "desktop/invoke.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace desktop {

enum class ArgType {
  string,   // a JSON string
  boolean,  // true or false
  u16,      // a whole number 0 … 65535
  u32,      // a whole number 0 … 4294967295
  whole,    // a whole number from 0 up (64 bits)
  integer,  // any whole number (64 bits, signed)
  number,   // any JSON number
  strings,  // an array of strings
  json,     // any JSON value, null included, handed over unchanged
  record,   // a record's JSON object, read by the record's own reader
  channel,  // a channel the page made: {"$channel": "<id>"}
};

// One keyed argument: its key, type and whether null or a missing key leave it absent.
struct ArgSpec {
  std::string_view key{};
  ArgType type = ArgType::json;
  bool optional = false;
  bool operator==(const ArgSpec&) const = default;
};

std::string_view arg_type_word(ArgType type);

template <class T>
concept Record = requires(const nlohmann::json& value) {
  { read_record(value, std::type_identity<T>{}) } -> std::same_as<velmo::Result<T>>;
};

template <class T>
struct ArgTraits {
  static_assert(Record<T>, "an argument of a record type needs read_record(json, std::type_identity<T>)");
  static constexpr ArgType type = ArgType::record;
  static constexpr bool optional = false;
};
template <ArgType Type>
struct PlainArg {
  static constexpr ArgType type = Type;
  static constexpr bool optional = false;
};
template <> struct ArgTraits<std::string> : PlainArg<ArgType::string> {};
template <> struct ArgTraits<bool> : PlainArg<ArgType::boolean> {};
template <> struct ArgTraits<std::uint16_t> : PlainArg<ArgType::u16> {};
template <> struct ArgTraits<std::uint32_t> : PlainArg<ArgType::u32> {};
template <> struct ArgTraits<std::uint64_t> : PlainArg<ArgType::whole> {};
template <> struct ArgTraits<std::int64_t> : PlainArg<ArgType::integer> {};
template <> struct ArgTraits<double> : PlainArg<ArgType::number> {};
template <> struct ArgTraits<std::vector<std::string>> : PlainArg<ArgType::strings> {};
template <> struct ArgTraits<nlohmann::json> : PlainArg<ArgType::json> {};
template <> struct ArgTraits<PageChannel> : PlainArg<ArgType::channel> {};
template <class T>
struct ArgTraits<std::optional<T>> {
  static constexpr ArgType type = ArgTraits<T>::type;
  static constexpr bool optional = true;
};

namespace detail {

// The argument's JSON value; nullptr when an optional argument is absent.
std::expected<const nlohmann::json*, std::string> find_argument(const Invoke& call, const ArgSpec& arg);
// "invalid args `{key}` for command `{command}`: {complaint}"
std::string invalid_argument(const Invoke& call, std::string_view key, std::string_view complaint);
// The JSON reader's complaint for a value of the wrong type or range, or none when it fits.
std::optional<std::string> check_value(const nlohmann::json& value, ArgType type);

// Readers of the plain kinds, one for each ArgTraits above: the value, or the rejection with the
// JSON reader's complaint. Defined beside the JSON code, so that this header declares JSON only.
template <class T>
using ArgRead = std::expected<T, std::string>;
ArgRead<std::string> read_plain(const Invoke& call, const ArgSpec& arg, const nlohmann::json& value,
                                std::type_identity<std::string>);
ArgRead<bool> read_plain(const Invoke& call, const ArgSpec& arg, const nlohmann::json& value,
                         std::type_identity<bool>);
ArgRead<std::uint16_t> read_plain(const Invoke& call, const ArgSpec& arg, const nlohmann::json& value,
                                  std::type_identity<std::uint16_t>);
ArgRead<std::uint32_t> read_plain(const Invoke& call, const ArgSpec& arg, const nlohmann::json& value,
                                  std::type_identity<std::uint32_t>);
ArgRead<std::uint64_t> read_plain(const Invoke& call, const ArgSpec& arg, const nlohmann::json& value,
                                  std::type_identity<std::uint64_t>);
ArgRead<std::int64_t> read_plain(const Invoke& call, const ArgSpec& arg, const nlohmann::json& value,
                                 std::type_identity<std::int64_t>);
ArgRead<double> read_plain(const Invoke& call, const ArgSpec& arg, const nlohmann::json& value,
                           std::type_identity<double>);
ArgRead<std::vector<std::string>> read_plain(const Invoke& call, const ArgSpec& arg, const nlohmann::json& value,
                                             std::type_identity<std::vector<std::string>>);
ArgRead<nlohmann::json> read_plain(const Invoke& call, const ArgSpec& arg, const nlohmann::json& value,
                                   std::type_identity<nlohmann::json>);

template <class T>
std::expected<T, std::string> convert(const Invoke& call, const ArgSpec& arg, const nlohmann::json& value) {
  constexpr ArgType type = ArgTraits<T>::type;
  if constexpr (type == ArgType::channel) {
    auto channel = call.channel(value);
    if (!channel) return std::unexpected(invalid_argument(call, arg.key, channel.error()));
    return std::move(*channel);
  } else if constexpr (type == ArgType::record) {
    auto record = read_record(value, std::type_identity<T>{});
    if (!record) return std::unexpected(invalid_argument(call, arg.key, record.error()));
    return std::move(*record);
  } else {
    return read_plain(call, arg, value, std::type_identity<T>{});
  }
}

} // namespace detail

// Reads one argument into a value of type T (see ArgTraits).
template <class T>
std::expected<T, std::string> read_argument(const Invoke& call, std::string_view key) {
  ArgSpec arg{key, ArgTraits<T>::type, ArgTraits<T>::optional};
  auto found = detail::find_argument(call, arg);
  if (!found) return std::unexpected(std::move(found).error());
  if constexpr (ArgTraits<T>::optional) {
    if (!*found) return T{};
    auto value = detail::convert<typename T::value_type>(call, arg, **found);
    if (!value) return std::unexpected(std::move(value).error());
    return T(std::move(*value));
  } else {
    return detail::convert<T>(call, arg, **found);
  }
}

// One member of an argument struct and its key.
template <class S, class M>
struct ArgField {
  using type = M;
  std::string_view key;
  M S::*member;
};

// The fields of an argument struct, in reading order (declared with VELMO_ARGS).
template <class S>
constexpr auto arg_fields() {
  return velmo_arg_fields(std::type_identity<S>{});
}

template <class S>
std::vector<ArgSpec> arg_specs() {
  std::vector<ArgSpec> out;
  auto add = [&](const auto& field) {
    using M = typename std::decay_t<decltype(field)>::type;
    out.push_back(ArgSpec{field.key, ArgTraits<M>::type, ArgTraits<M>::optional});
  };
  std::apply([&](const auto&... field) { (add(field), ...); }, arg_fields<S>());
  return out;
}

// Reads every argument of S from the call, in order; the first failure is the answer.
template <class S>
std::expected<S, std::string> read_args(const Invoke& call) {
  S args{};
  std::string error;
  auto read_one = [&](const auto& field) {
    using M = typename std::decay_t<decltype(field)>::type;
    auto value = read_argument<M>(call, field.key);
    if (!value) {
      error = std::move(value).error();
      return false;
    }
    args.*(field.member) = std::move(*value);
    return true;
  };
  bool ok = std::apply([&](const auto&... field) { return (true && ... && read_one(field)); }, arg_fields<S>());
  if (!ok) return std::unexpected(std::move(error));
  return args;
}

// The argument struct of a command that reads no keys.
struct NoArgs {};
constexpr std::tuple<> velmo_arg_fields(std::type_identity<NoArgs>) { return {}; }

} // namespace desktop

// VELMO_ARGS(Type, member...): declares the members of an argument struct, in reading order,
// each read from the key of its own name. At namespace scope, beside the struct.
#define VELMO_ARGS_FIELD(T, m) ::desktop::ArgField<T, decltype(T::m)>{#m, &T::m}
#define VELMO_ARGS_1(T, a) VELMO_ARGS_FIELD(T, a)
#define VELMO_ARGS_2(T, a, ...) VELMO_ARGS_FIELD(T, a), VELMO_ARGS_1(T, __VA_ARGS__)
#define VELMO_ARGS_3(T, a, ...) VELMO_ARGS_FIELD(T, a), VELMO_ARGS_2(T, __VA_ARGS__)
#define VELMO_ARGS_4(T, a, ...) VELMO_ARGS_FIELD(T, a), VELMO_ARGS_3(T, __VA_ARGS__)
#define VELMO_ARGS_5(T, a, ...) VELMO_ARGS_FIELD(T, a), VELMO_ARGS_4(T, __VA_ARGS__)
#define VELMO_ARGS_6(T, a, ...) VELMO_ARGS_FIELD(T, a), VELMO_ARGS_5(T, __VA_ARGS__)
#define VELMO_ARGS_7(T, a, ...) VELMO_ARGS_FIELD(T, a), VELMO_ARGS_6(T, __VA_ARGS__)
#define VELMO_ARGS_8(T, a, ...) VELMO_ARGS_FIELD(T, a), VELMO_ARGS_7(T, __VA_ARGS__)
#define VELMO_ARGS_PICK(_1, _2, _3, _4, _5, _6, _7, _8, name, ...) name
#define VELMO_ARGS(T, ...)                                                                                       \
  [[maybe_unused]] constexpr auto velmo_arg_fields(std::type_identity<T>) {                                      \
    return std::tuple{VELMO_ARGS_PICK(__VA_ARGS__, VELMO_ARGS_8, VELMO_ARGS_7, VELMO_ARGS_6, VELMO_ARGS_5,         \
                                      VELMO_ARGS_4, VELMO_ARGS_3, VELMO_ARGS_2, VELMO_ARGS_1)(T, __VA_ARGS__)}; \
  }
