// The shell's own commands that pages call ("plugin:<module>|<command>"): the page's event
// subscriptions and events, the window commands of the drag regions, the badge and the theme,
// and the read-only window and monitor queries. Their arguments are read by the same readers as
// the application's commands. A page's event reaches pages only, never a listener of the back
// end. Every page receives every event of its scope (the shell pushes them to all pages), so a
// subscription only gets its number back; the page's wrapper picks its listeners by that number.
#include "desktop/app_core.hpp"
#include "desktop/args.hpp"
#include "desktop/page_protocol.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>

namespace desktop::detail {

namespace {

using Json = nlohmann::json;
using Outcome = velmo::Result<Json>;

// Looks up a page's call by its full command name and runs the matching function of one table.
// Each table entry reads the arguments into one of the small argument structs where it takes some,
// works on the core, a window or the monitor service, and returns a JSON value or an error. The
// entries leave the call's resolver alone: run_plugin_command settles it from what they return, so
// an early return through TRY still ends in a rejection. The state kept here between calls is the
// counter of listener numbers.
struct EmitArgs {
  std::string event;
  // Without a payload the event carries JSON null, so listeners still get a value.
  std::optional<Json> payload;
};
VELMO_ARGS(EmitArgs, event, payload)

struct EmitToArgs {
  std::string target;
  std::string event;
  std::optional<Json> payload;
};
VELMO_ARGS(EmitToArgs, target, event, payload)

struct ListenArgs {
  std::string event;
};
VELMO_ARGS(ListenArgs, event)

// The window a window command is about: the one named by `label`, else the calling window.
struct WindowArgs {
  std::optional<std::string> label;
};
VELMO_ARGS(WindowArgs, label)

struct BadgeArgs {
  std::optional<std::string> label;
  // An absent value differs from 0: it reaches the window as an empty optional, while 0 arrives as
  // the number 0.
  std::optional<std::int64_t> value;
};
VELMO_ARGS(BadgeArgs, label, value)

struct ThemeArgs {
  std::optional<std::string> label;
  // Kept as text rather than as a Theme, so that the command can tell an unknown word from no
  // value and reject only the former.
  std::optional<std::string> value;
};
VELMO_ARGS(ThemeArgs, label, value)

struct PointArgs {
  // Pages may send fractions; monitor_from_point cuts both coordinates to whole numbers before it
  // asks the monitor service.
  double x = 0;
  double y = 0;
};
VELMO_ARGS(PointArgs, x, y)

Json size_json(PhysicalSize size) { return {{"width", size.width}, {"height", size.height}}; }
Json position_json(PhysicalPosition position) { return {{"x", position.x}, {"y", position.y}}; }

// No monitor is a valid answer and becomes null, not an error. The work area is nested as an
// object with its own position and size, beside those of the whole frame.
Json monitor_json(const std::optional<Monitor>& monitor) {
  if (!monitor) return nullptr;
  return {{"name", monitor->name},
          {"size", size_json(monitor->frame.size)},
          {"position", position_json(monitor->frame.position)},
          {"workArea", {{"position", position_json(monitor->work_area.position)}, {"size", size_json(monitor->work_area.size)}}},
          {"scaleFactor", monitor->scale_factor}};
}

// The calling window is the fallback only when no label was given. A label that names no window is
// an error, so a call from "main" with label "settings" fails when "settings" is absent and does
// not act on "main".
velmo::Result<Window> target_window(const Invoke& call, const std::optional<std::string>& label) {
  std::string name = label.value_or(call.window_label);
  if (auto window = call.app.window(name)) return *window;
  return velmo::fail(fmt::format("window {} not found", name));
}

// Success has nothing to report, so it becomes JSON null and the page's call still gets an answer.
Outcome done(const velmo::Status& status) {
  if (!status) return velmo::fail(status.error());
  return Json();
}

// Lets an error through untouched and calls convert only on a real value, so converters need not
// handle failure.
template <class T, class F>
Outcome as_json(velmo::Result<T> value, F&& convert) {
  if (!value) return velmo::fail(value.error());
  return Json(convert(*value));
}

// Shared by listen and unlisten, so both refuse the same names with the same text.
velmo::Status check_event_argument(const Invoke& call, std::string_view name) {
  if (!is_valid_event_name(name)) return velmo::fail(invalid_argument(call, "event", "expected an event name"));
  return {};
}

// Starts at 1, so the first subscription gets 1 and the next 2. It is shared by all pages and
// events, and atomic so that calls running at once cannot get the same number.
std::atomic<std::uint64_t> next_listener{1};

using Run = Outcome (*)(AppCore&, const Invoke&);

// A command on one window, with the window as its only argument.
template <velmo::Status (Window::*operation)() const>
Outcome on_window(AppCore&, const Invoke& call) {
  // Arguments come before the window: a call with unreadable arguments is rejected for those even
  // when its window is gone too.
  auto args = TRY(read_args<WindowArgs>(call));
  auto window = TRY(target_window(call, args.label));
  return done((window.*operation)());
}

// The window method and its converter are template arguments, so each use in the table is a plain
// function of type Run with no stored state.
template <class T, velmo::Result<T> (Window::*query)() const, Json (*convert)(const T&)>
Outcome window_query(AppCore&, const Invoke& call) {
  auto args = TRY(read_args<WindowArgs>(call));
  auto window = TRY(target_window(call, args.label));
  return as_json((window.*query)(), convert);
}

// These five take a const reference because window_query expects exactly the pointer type Json
// (*)(const T&). size_json and position_json take their argument by value and would not match.
Json plain_bool(const bool& value) { return value; }
Json plain_double(const double& value) { return value; }
Json size_of(const PhysicalSize& size) { return size_json(size); }
Json position_of(const PhysicalPosition& position) { return position_json(position); }
Json monitor_of(const std::optional<Monitor>& monitor) { return monitor_json(monitor); }

// Hands out a pointer to the shared pointer held by the services, without taking a share of its
// own; use it within the call. Callers dereference once for the shared pointer and again for the
// service. A back end without monitors gives an error here rather than a null dereference there.
velmo::Result<const std::shared_ptr<Monitors>*> monitor_service(const Invoke& call) {
  const auto& monitors = call.app.services().monitors;
  if (!monitors) return velmo::fail("no monitor service");
  return &monitors;
}

// The lambdas capture nothing, so they convert to Run and the table can be constexpr. To add a
// command, add an entry; its function must return its result and not settle the resolver.
constexpr std::pair<std::string_view, Run> commands[] = {
    {"plugin:event|emit",
     [](AppCore& core, const Invoke& call) -> Outcome {
       auto args = TRY(read_args<EmitArgs>(call));
       // A named local, because emit takes both the JSON text and the address of this value, which
       // must stay alive until emit returns.
       Json payload = args.payload.value_or(Json());
       return done(core.emit(args.event, protocol::json_text(payload), &payload, false));
     }},
    {"plugin:event|emit_to",
     [](AppCore& core, const Invoke& call) -> Outcome {
       auto args = TRY(read_args<EmitToArgs>(call));
       return done(core.emit_to(args.target, args.event, args.payload.value_or(Json())));
     }},
    {"plugin:event|listen",
     [](AppCore&, const Invoke& call) -> Outcome {
       TRY(check_event_argument(call, TRY(read_args<ListenArgs>(call)).event));
       // Nothing is recorded about the event or the page; the number is the whole subscription on
       // this side.
       return Json(next_listener++);
     }},
    {"plugin:event|unlisten",
     [](AppCore&, const Invoke& call) -> Outcome {
       // The name is checked as for listen, but there is nothing to remove, since listen stored
       // nothing.
       TRY(check_event_argument(call, TRY(read_args<ListenArgs>(call)).event));
       return Json();
     }},
    {"plugin:window|start_dragging", on_window<&Window::start_dragging>},
    {"plugin:window|internal_toggle_maximize", on_window<&Window::toggle_maximize>},
    {"plugin:window|toggle_maximize", on_window<&Window::toggle_maximize>},
    {"plugin:window|minimize", on_window<&Window::minimize>},
    {"plugin:window|close", on_window<&Window::close>},
    {"plugin:window|set_focus", on_window<&Window::set_focus>},
    {"plugin:window|set_badge_count",
     [](AppCore&, const Invoke& call) -> Outcome {
       auto args = TRY(read_args<BadgeArgs>(call));
       auto window = TRY(target_window(call, args.label));
       return done(window.set_badge_count(args.value));
     }},
    {"plugin:window|set_theme",
     [](AppCore&, const Invoke& call) -> Outcome {
       auto args = TRY(read_args<ThemeArgs>(call));
       std::optional<Theme> theme;
       if (args.value == "light") theme = Theme::light;
       if (args.value == "dark") theme = Theme::dark;
       // An empty theme has two causes, told apart here: "blue" leaves args.value set and theme
       // empty and is rejected, while no value passes on as an empty theme.
       if (args.value && !theme) return velmo::fail(invalid_argument(call, "value", R"(expected "light", "dark" or null)"));
       auto window = TRY(target_window(call, args.label));
       return done(window.set_theme(theme));
     }},
    {"plugin:window|is_visible", window_query<bool, &Window::is_visible, plain_bool>},
    {"plugin:window|is_focused", window_query<bool, &Window::is_focused, plain_bool>},
    {"plugin:window|is_minimized", window_query<bool, &Window::is_minimized, plain_bool>},
    {"plugin:window|is_maximized", window_query<bool, &Window::is_maximized, plain_bool>},
    {"plugin:window|is_fullscreen", window_query<bool, &Window::is_fullscreen, plain_bool>},
    {"plugin:window|inner_size", window_query<PhysicalSize, &Window::inner_size, size_of>},
    {"plugin:window|outer_size", window_query<PhysicalSize, &Window::outer_size, size_of>},
    {"plugin:window|outer_position", window_query<PhysicalPosition, &Window::outer_position, position_of>},
    {"plugin:window|scale_factor", window_query<double, &Window::scale_factor, plain_double>},
    {"plugin:window|current_monitor", window_query<std::optional<Monitor>, &Window::current_monitor, monitor_of>},
    {"plugin:window|get_all_windows",
     [](AppCore&, const Invoke& call) -> Outcome {
       // Made an array at once, because a default Json is null and a list without windows would
       // otherwise reach the page as null, not [].
       Json labels = Json::array();
       for (const auto& window : call.app.windows()) labels.push_back(window.label());
       return labels;
     }},
    {"plugin:window|available_monitors",
     [](AppCore&, const Invoke& call) -> Outcome {
       // Two failures can end the call here: the inner TRY when there is no monitor service, the
       // outer one when the service cannot list its monitors.
       auto all = TRY((*TRY(monitor_service(call)))->available());
       Json out = Json::array();
       for (const auto& monitor : all) out.push_back(monitor_json(monitor));
       return out;
     }},
    {"plugin:window|primary_monitor",
     [](AppCore&, const Invoke& call) -> Outcome {
       return monitor_json(TRY((*TRY(monitor_service(call)))->primary()));
     }},
    {"plugin:window|cursor_position",
     [](AppCore&, const Invoke& call) -> Outcome {
       return position_json(TRY((*TRY(monitor_service(call)))->cursor_position()));
     }},
    {"plugin:window|monitor_from_point",
     [](AppCore&, const Invoke& call) -> Outcome {
       auto point = TRY(read_args<PointArgs>(call));
       auto& monitors = *TRY(monitor_service(call));
       // The conversion cuts towards zero: x = 1919.6 asks for 1919, and x = -0.5 asks for 0.
       return monitor_json(TRY(monitors->at_point({std::int32_t(point.x), std::int32_t(point.y)})));
     }},
};

} // namespace

// True means the name was in the table and the call has been settled, even if by a rejection.
// False means the resolver was not touched, so the caller must still answer the call.
bool run_plugin_command(AppCore& core, Invoke& call) {
  for (const auto& [name, run] : commands) {
    if (call.command != name) continue;
    auto outcome = run(core, call);
    if (outcome) {
      call.resolver.resolve(std::move(*outcome));
    } else {
      call.resolver.reject(std::move(outcome).error());
    }
    return true;
  }
  return false;
}

} // namespace desktop::detail
