// The interface's commands as one declarative list: each command's name, kind and the keys of
// its payload in the order its wrapper reads them. Bodies are registered into it by name
// (dispatcher.hpp); a command without a body is not dispatched.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace velmo {

enum class CommandKind {
  sync,   // the body runs on the thread that delivered the call and answers before it returns
  async,  // the body runs as a task and answers when it ends
  reply,  // the call is answered with null at once; the task sends one ReplyMessage on `reply`
};

enum class ArgType {
  string,   // a JSON string
  boolean,  // true or false
  u16,      // a whole number 0 … 65535
  u32,      // a whole number 0 … 4294967295
  whole,    // a whole number from 0 up (64 bits)
  number,   // any JSON number
  strings,  // an array of strings
  json,     // any JSON value, null included, handed over unchanged
  record,   // a record's JSON object (or a list of records), read by its from_json
  channel,  // a channel the page made: {"$channel": "<id>"}
};

struct ArgSpec {
  std::string_view key{};
  ArgType type = ArgType::json;
  bool optional = false;      // null and a missing key both leave it absent
  std::string_view record{};  // for ArgType::record: the record's name
};

inline constexpr std::size_t max_command_args = 8;

struct CommandSpec {
  std::string_view name{};
  CommandKind kind = CommandKind::sync;
  bool raw_body = false;  // reads the call's raw bytes and headers instead of keys
  std::array<ArgSpec, max_command_args> arg_list{};
  std::size_t arg_count = 0;

  std::span<const ArgSpec> args() const { return {arg_list.data(), arg_count}; }
};

// The words the list is written in.
namespace args {
constexpr ArgSpec str(std::string_view key) { return {key, ArgType::string}; }
constexpr ArgSpec boolean(std::string_view key) { return {key, ArgType::boolean}; }
constexpr ArgSpec u16(std::string_view key) { return {key, ArgType::u16}; }
constexpr ArgSpec u32(std::string_view key) { return {key, ArgType::u32}; }
constexpr ArgSpec whole(std::string_view key) { return {key, ArgType::whole}; }
constexpr ArgSpec number(std::string_view key) { return {key, ArgType::number}; }
constexpr ArgSpec strings(std::string_view key) { return {key, ArgType::strings}; }
constexpr ArgSpec json_value(std::string_view key) { return {key, ArgType::json}; }
constexpr ArgSpec record(std::string_view key, std::string_view name) { return {key, ArgType::record, false, name}; }
constexpr ArgSpec channel(std::string_view key) { return {key, ArgType::channel}; }
constexpr ArgSpec optional(ArgSpec decl) {
  decl.optional = true;
  return decl;
}

constexpr CommandKind sync = CommandKind::sync;
constexpr CommandKind async = CommandKind::async;
constexpr CommandKind reply = CommandKind::reply;

template <class... A>
constexpr CommandSpec command(std::string_view name, CommandKind kind, A... arguments) {
  static_assert(sizeof...(A) <= max_command_args, "a command reads at most max_command_args keys");
  return CommandSpec{name, kind, false, {arguments...}, sizeof...(A)};
}
constexpr CommandSpec raw_command(std::string_view name, CommandKind kind) { return CommandSpec{name, kind, true, {}, 0}; }
} // namespace args

// The program's 124 commands.
std::span<const CommandSpec> program_commands();

} // namespace velmo
