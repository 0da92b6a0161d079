// The interface events and their scopes.
#include "commands/events.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

namespace velmo {

namespace {

constexpr InterfaceEvent events[] = {
    {"auth:changed", EventScope::every_window},  {"auth:waiting", EventScope::every_window},
    {"update", EventScope::every_window},        {"settings:changed", EventScope::through_main},
    {"ui:command", EventScope::through_main},    {"quick:shown", EventScope::every_window},
    {"chats:changed", EventScope::every_window}, {"telegram:changed", EventScope::main_only},
    {"agent", EventScope::every_window},
};

} // namespace

std::span<const InterfaceEvent> interface_events() { return events; }

Status emit_event(const desktop::AppHandle& app, std::string_view name, const nlohmann::json& payload) {
  for (const auto& event : events) {
    if (event.name != name) continue;
    switch (event.scope) {
      case EventScope::every_window: return app.emit(name, payload);
      case EventScope::through_main: return app.emit_through_main(name, payload);
      case EventScope::main_only: return app.emit_to_main(name, payload);
    }
  }
  std::fprintf(stderr, "programming error: %.*s is not an interface event\n", int(name.size()), name.data());
  std::abort();
}

} // namespace velmo
