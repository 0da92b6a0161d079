// The interface events and their scopes.
#include "commands/events.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

namespace velmo {

namespace {

// The one place where names meet scopes: both emit functions look an event up here, and
// interface_events() hands out a view of this same array, which stays valid because the array has
// static storage.
constexpr InterfaceEvent events[] = {
    {"auth:changed", EventScope::every_window},  {"auth:waiting", EventScope::every_window},
    {"update", EventScope::every_window},        {"settings:changed", EventScope::through_main},
    {"ui:command", EventScope::through_main},    {"quick:shown", EventScope::every_window},
    {"chats:changed", EventScope::every_window}, {"telegram:changed", EventScope::main_only},
    {"agent", EventScope::every_window},
};

// Compares names exactly, case included, and ends the process when none matches, so callers use
// the reference without a check. The name is printed with its length because a string_view need
// not end in a zero byte.
const InterfaceEvent& event_named(std::string_view name) {
  for (const auto& event : events) {
    if (event.name == name) return event;
  }
  std::fprintf(stderr, "programming error: %.*s is not an interface event\n", int(name.size()), name.data());
  std::abort();
}

} // namespace

std::span<const InterfaceEvent> interface_events() { return events; }

Status emit_event(const desktop::AppHandle& app, std::string_view name, const nlohmann::json& payload) {
  switch (event_named(name).scope) {
    case EventScope::every_window: return app.emit(name, payload);
    case EventScope::through_main: return app.emit_through_main(name, payload);
    case EventScope::main_only: return app.emit_to_main(name, payload);
  }
  // Reached only by a scope value outside the three enumerators, since each case returns.
  return {};
}

Status emit_event_text(const desktop::AppHandle& app, std::string_view name, std::string payload_json) {
  // The text goes on as its producer wrote it, member order included, and is not parsed on this
  // path.
  if (event_named(name).scope == EventScope::every_window) return app.emit_text(name, std::move(payload_json));
  // The other scopes have no text form in the shell: the payload is read once here.
  nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) return fail(fmt::format("событие {}: текст не JSON", name));
  return emit_event(app, name, payload);
}

} // namespace velmo
