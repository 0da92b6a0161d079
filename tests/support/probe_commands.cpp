// The test-only probe commands.
#include "probe_commands.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace velmo::testing {

namespace {

using json = nlohmann::json;

// Arguments made of one field, written once for all the echo probes, so that a new argument type
// needs only another echo<T> line. The braces give T its zero or empty value, so a number or flag
// is never left indeterminate.
template <class T>
struct ValueArgs {
  T value{};
};
// The type_identity parameter is only a tag: it picks the overload for ValueArgs<T> without
// needing an object of it. The result is a one-element tuple that ties the key "value" to the
// member.
template <class T>
constexpr auto velmo_arg_fields(std::type_identity<ValueArgs<T>>) {
  return std::tuple{desktop::ArgField<ValueArgs<T>, T>{"value", &ValueArgs<T>::value}};
}

struct ProbeRecord {
  std::string name;
  std::uint32_t size = 0;
};

// The record's own reader, with its own words.
[[maybe_unused]] Result<ProbeRecord> read_record(const json& value, std::type_identity<ProbeRecord>) {
  // Checked first, since find() on an array or a string returns end() and the caller would be told
  // that the name is missing.
  if (!value.is_object()) return fail("запись ProbeRecord должна быть объектом");
  auto name = value.find("name");
  if (name == value.end() || !name->is_string()) return fail("у записи ProbeRecord нет имени");
  auto size = value.find("size");
  // Takes only JSON integers held as unsigned: 5 parsed from text passes, while -1, 1.5 and "5"
  // are refused. A 5 built in C++ from a signed int is refused too.
  if (size == value.end() || !size->is_number_unsigned()) return fail("у записи ProbeRecord нет размера");
  return ProbeRecord{name->get<std::string>(), size->get<std::uint32_t>()};
}

// nlohmann::json finds this by argument-dependent lookup, so it must stay in the record's own
// namespace.
[[maybe_unused]] void to_json(json& j, const ProbeRecord& record) { j = {{"name", record.name}, {"size", record.size}}; }

struct OptionalArgs {
  std::optional<std::uint16_t> value;
  std::optional<json> note;
};
VELMO_ARGS(OptionalArgs, value, note)

struct OrderArgs {
  std::string first;
  std::uint16_t second = 0;
};
VELMO_ARGS(OrderArgs, first, second)

struct ReplyArgs {
  std::optional<std::string> value;
  PageChannel reply;
};
VELMO_ARGS(ReplyArgs, value, reply)

struct StreamArgs {
  std::uint32_t count = 0;
  PageChannel onEvent;
};
VELMO_ARGS(StreamArgs, count, onEvent)

// A sync command that answers its `value` as it was read.
template <class T>
CommandDecl echo(std::string_view name, std::shared_ptr<ProbeLog> log) {
  return sync_command<ValueArgs<T>>(name, [log](const CommandCall&, ValueArgs<T> args) {
    // Counted on entry, so a call that ends before its body leaves the number alone. The lambda's
    // shared_ptr copy keeps the log alive as long as the command.
    ++log->body_runs;
    // A member of a parameter is not moved implicitly on return; without the move, strings and
    // lists would be copied.
    return std::move(args.value);
  });
}

} // namespace

// The commands share one log, so body_runs is their sum, not a count for one command.
CommandList probe_commands(std::shared_ptr<ProbeLog> log) {
  return {
      echo<std::string>("probe_string", log),
      echo<bool>("probe_boolean", log),
      echo<std::uint16_t>("probe_u16", log),
      echo<std::uint32_t>("probe_u32", log),
      echo<std::uint64_t>("probe_whole", log),
      echo<double>("probe_number", log),
      echo<std::vector<std::string>>("probe_strings", log),
      sync_command<ValueArgs<json>>("probe_json",
                                    [log](const CommandCall&, ValueArgs<json> args) {
                                      ++log->body_runs;
                                      // The answer is wrapped in an object, unlike the echo
                                      // probes: 5 comes back as {"value": 5}.
                                      return json{{"value", std::move(args.value)}};
                                    }),
      echo<ProbeRecord>("probe_record", log),
      sync_command<OptionalArgs>("probe_optional",
                                 [log](const CommandCall&, OptionalArgs args) {
                                   ++log->body_runs;
                                   // A field without a value is answered as the string "absent": 7
                                   // with no note gives {"value": 7, "note": "absent"}. Both
                                   // branches are made json because a conditional needs one common
                                   // type.
                                   return json{{"value", args.value ? json(*args.value) : json("absent")},
                                               {"note", args.note ? *args.note : json("absent")}};
                                 }),
      sync_command<OrderArgs>("probe_order",
                              [log](const CommandCall&, OrderArgs args) {
                                ++log->body_runs;
                                // Gives a two-element array in field order, such as ["a", 7].
                                return json{args.first, args.second};
                              }),
      sync_command("probe_window",
                   [log](const CommandCall& call) {
                     ++log->body_runs;
                     return call.window_label();
                   }),
      sync_command("probe_throw",
                   [log](const CommandCall&) -> Status {
                     // Must precede the throw, or the run would go uncounted.
                     ++log->body_runs;
                     throw std::runtime_error("тело упало");
                   }),
      raw_command("probe_raw", CommandKind::async,
                  [log](const CommandCall& call) -> Result<json> {
                    ++log->body_runs;
                    const auto* raw = call.payload().raw();
                    // raw() is null when the payload is not raw bytes, so this comes before the
                    // first use of the pointer.
                    if (!raw) return fail("ожидались байты файла");
                    return json{{"size", raw->bytes.size()}, {"headers", raw->headers}};
                  }),
      async_command<ValueArgs<std::string>>("probe_async",
                                            [log](const CommandCall&, ValueArgs<std::string> args) -> Result<std::string> {
                                              ++log->body_runs;
                                              if (args.value == "fail") return fail("не вышло");
                                              return args.value;
                                            }),
      reply_command<ReplyArgs>("probe_reply",
                               [log](const CommandCall&, ReplyArgs args) -> Result<json> {
                                 ++log->body_runs;
                                 // Tested before value is dereferenced below; the answer is a JSON
                                 // null, not a failure.
                                 if (!args.value) return nullptr;
                                 if (*args.value == "fail") return fail("не вышло: «probe»");
                                 return *args.value;
                               }),
      async_command<StreamArgs>("probe_stream",
                                [log](const CommandCall&, StreamArgs args) -> Status {
                                  ++log->body_runs;
                                  for (std::uint32_t i = 0; i < args.count; ++i) {
                                    // The first failed send ends the loop, and later numbers are
                                    // not tried. A count of 3 sends 0, 1, 2; a count of 0 sends
                                    // nothing and succeeds.
                                    if (!args.onEvent.send(i)) return fail("страница закрыта");
                                  }
                                  return {};
                                }),
  };
}

} // namespace velmo::testing
