// The events the back end sends to the interface, each with its fixed scope.
#pragma once

#include "common/result.hpp"
#include "desktop/app_handle.hpp"

#include <nlohmann/json_fwd.hpp>

#include <span>
#include <string>
#include <string_view>

namespace velmo {

enum class EventScope {
  every_window,  // every page, and the back end's listeners
  through_main,  // as every_window, but only while the window "main" exists
  main_only,     // the page of the window "main" alone
};

struct InterfaceEvent {
  std::string_view name;
  EventScope scope;
};

// auth:changed, auth:waiting, update, settings:changed, ui:command, quick:shown, chats:changed,
// telegram:changed, agent.
std::span<const InterfaceEvent> interface_events();

// Emits one of the interface events with its scope. A name outside the list is a programming
// error. Fails only for a payload that cannot be written.
Status emit_event(const desktop::AppHandle& app, std::string_view name, const nlohmann::json& payload);

// The same with the payload already written as JSON text by its producer (a payload whose
// member order matters). Fails for text that is not JSON when the event's scope needs it read.
Status emit_event_text(const desktop::AppHandle& app, std::string_view name, std::string payload_json);

} // namespace velmo
