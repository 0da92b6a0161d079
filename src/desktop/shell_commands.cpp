// The shell's own commands that pages call ("plugin:<module>|<command>"): events that a page
// emits, and the window commands of the drag regions, the badge and the theme. A page's event
// reaches pages only, never a listener of the back end.
#include "desktop/app_core.hpp"

#include "desktop/page_protocol.hpp"
#include "desktop/shell_queries.hpp"

#include <fmt/format.h>

namespace desktop::detail {

namespace {

// Answers the commands built into the shell, reading their arguments straight from the payload's
// JSON. AppCore::run_builtin tries the two emit commands first, then the table of window commands,
// then the queries of run_shell_query, and rejects what is left as not found. Each path must
// settle the call's resolver once and then return. Required texts go through text_argument, which
// reports errors; optional values go through value_argument, which gives null instead.
velmo::Result<std::string> text_argument(const Invoke& call, std::string_view key) {
  const auto& payload = call.payload.json();
  // A payload that is not an object is reported like an object without the key.
  auto found = payload.is_object() ? payload.find(key) : payload.end();
  if (!payload.is_object() || found == payload.end()) {
    return velmo::fail(fmt::format("command {} missing required key {}", call.command, key));
  }
  if (!found->is_string()) {
    return velmo::fail(fmt::format("invalid args `{}` for command `{}`: expected a string", key, call.command));
  }
  return found->get<std::string>();
}

// A missing key, an explicit null and a payload that is not an object all give null, so callers
// cannot tell them apart.
nlohmann::json value_argument(const Invoke& call, std::string_view key) {
  const auto& payload = call.payload.json();
  if (!payload.is_object()) return nullptr;
  auto found = payload.find(key);
  return found == payload.end() ? nlohmann::json() : *found;
}

// Null gives an empty optional, distinct from 0. A number written with a fraction is refused even
// when whole: 3 is accepted, 3.0 is not.
velmo::Result<std::optional<std::int64_t>> badge_argument(const Invoke& call) {
  auto value = value_argument(call, "value");
  if (value.is_null()) return std::nullopt;
  if (!value.is_number_integer()) {
    return velmo::fail(fmt::format("invalid args `value` for command `{}`: expected a whole number", call.command));
  }
  return value.get<std::int64_t>();
}

// Comparing JSON with a text is false for other types, so a number or an object ends in the error
// below, like an unknown word.
velmo::Result<std::optional<Theme>> theme_argument(const Invoke& call) {
  auto value = value_argument(call, "value");
  if (value.is_null()) return std::nullopt;
  if (value == "light") return Theme::light;
  if (value == "dark") return Theme::dark;
  return velmo::fail(fmt::format("invalid args `value` for command `{}`: expected \"light\", \"dark\" or null", call.command));
}

// The window a window command acts on: the one named by "label", else the calling window.
velmo::Result<Window> target_window(const Invoke& call) {
  // A label that is absent or not a string selects the calling window; a string that names no
  // window is an error.
  auto named = value_argument(call, "label");
  std::string label = named.is_string() ? named.get<std::string>() : call.window_label;
  if (auto window = call.app.window(label)) return *window;
  return velmo::fail(fmt::format("window {} not found", label));
}

using WindowCommand = velmo::Status (*)(const Invoke&, const Window&);

// These wrappers share one signature so that they fit the table, and those without arguments
// ignore the call. The last two read their value first, so a bad one returns its error before the
// window is touched.
velmo::Status start_dragging(const Invoke&, const Window& w) { return w.start_dragging(); }
velmo::Status toggle_maximize(const Invoke&, const Window& w) { return w.toggle_maximize(); }
velmo::Status minimize(const Invoke&, const Window& w) { return w.minimize(); }
velmo::Status close(const Invoke&, const Window& w) { return w.close(); }
velmo::Status set_focus(const Invoke&, const Window& w) { return w.set_focus(); }
velmo::Status set_badge_count(const Invoke& call, const Window& w) { return w.set_badge_count(TRY(badge_argument(call))); }
velmo::Status set_theme(const Invoke& call, const Window& w) { return w.set_theme(TRY(theme_argument(call))); }

// Two names lead to toggle_maximize; both are matched in full, prefix included.
constexpr std::pair<std::string_view, WindowCommand> window_commands[] = {
    {"plugin:window|start_dragging", start_dragging},
    {"plugin:window|internal_toggle_maximize", toggle_maximize},
    {"plugin:window|toggle_maximize", toggle_maximize},
    {"plugin:window|minimize", minimize},
    {"plugin:window|close", close},
    {"plugin:window|set_focus", set_focus},
    {"plugin:window|set_badge_count", set_badge_count},
    {"plugin:window|set_theme", set_theme},
};

// A command that succeeds has no value of its own, so the page gets null.
void answer(Invoke& call, const velmo::Status& status) {
  if (status) {
    call.resolver.resolve(nullptr);
  } else {
    call.resolver.reject(status.error());
  }
}

} // namespace

void AppCore::run_builtin(Invoke& call) {
  if (call.command == "plugin:event|emit") {
    auto event = text_argument(call, "event");
    if (!event) return call.resolver.reject(event.error());
    answer(call, emit(*event, value_argument(call, "payload"), false));
    return;
  }
  if (call.command == "plugin:event|emit_to") {
    // The target is checked before the event, so a call lacking both is rejected for the target.
    auto target = text_argument(call, "target");
    if (!target) return call.resolver.reject(target.error());
    auto event = text_argument(call, "event");
    if (!event) return call.resolver.reject(event.error());
    answer(call, emit_to(*target, *event, value_argument(call, "payload")));
    return;
  }
  for (const auto& [name, run] : window_commands) {
    if (call.command != name) continue;
    // The window is looked up before the command reads its value: set_theme with "blue" and an
    // unknown label is rejected for the window, not for the theme.
    auto window = target_window(call);
    if (!window) return call.resolver.reject(window.error());
    answer(call, run(call, *window));
    return;
  }
  // True means the query has already settled the call; going on would reject it a second time.
  if (run_shell_query(call)) return;
  call.resolver.reject(fmt::format("command {} not found", call.command));
}

} // namespace desktop::detail
