// Read-only window queries and event subscriptions of pages. Every page receives every event of
// its scope (the shell pushes them to all pages), so a subscription only gets its number back;
// the page's wrapper picks its listeners by that number.
#include "desktop/shell_queries.hpp"

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <string_view>

namespace desktop::detail {

namespace {

using Json = nlohmann::json;

// Answers read-only queries about windows and monitors, and the page's listen and unlisten calls.
// run_shell_query compares the command with each group in turn: subscriptions, the window list,
// the monitor queries, then the table of queries on one window. Results pass through small
// converters to JSON, and errors travel beside them until the call is resolved or rejected. Apart
// from the listener counter, nothing is remembered between calls.
Json size_json(PhysicalSize size) { return {{"width", size.width}, {"height", size.height}}; }
Json position_json(PhysicalPosition position) { return {{"x", position.x}, {"y", position.y}}; }

// Null stands for "no monitor", which is an answer and not a failure.
Json monitor_json(const std::optional<Monitor>& monitor) {
  if (!monitor) return nullptr;
  return {{"name", monitor->name},
          {"size", size_json(monitor->frame.size)},
          {"position", position_json(monitor->frame.position)},
          {"workArea", {{"position", position_json(monitor->work_area.position)}, {"size", size_json(monitor->work_area.size)}}},
          {"scaleFactor", monitor->scale_factor}};
}

// The converter runs only on success; an error is carried over as it is.
template <class T, class F>
velmo::Result<Json> as_json(velmo::Result<T> value, F&& convert) {
  if (!value) return velmo::fail(value.error());
  return convert(*value);
}

velmo::Result<Json> plain(velmo::Result<bool> value) {
  return as_json(std::move(value), [](bool v) { return Json(v); });
}

using WindowQuery = velmo::Result<Json> (*)(const Window&);

// Each entry gets a window that has already been found, and captures nothing so that it converts
// to a plain function pointer. A window closed since the lookup shows up as an error from the
// query itself.
constexpr std::pair<std::string_view, WindowQuery> window_queries[] = {
    {"plugin:window|is_visible", [](const Window& w) { return plain(w.is_visible()); }},
    {"plugin:window|is_focused", [](const Window& w) { return plain(w.is_focused()); }},
    {"plugin:window|is_minimized", [](const Window& w) { return plain(w.is_minimized()); }},
    {"plugin:window|is_maximized", [](const Window& w) { return plain(w.is_maximized()); }},
    {"plugin:window|is_fullscreen", [](const Window& w) { return plain(w.is_fullscreen()); }},
    {"plugin:window|inner_size", [](const Window& w) { return as_json(w.inner_size(), size_json); }},
    {"plugin:window|outer_size", [](const Window& w) { return as_json(w.outer_size(), size_json); }},
    {"plugin:window|outer_position", [](const Window& w) { return as_json(w.outer_position(), position_json); }},
    {"plugin:window|scale_factor", [](const Window& w) { return as_json(w.scale_factor(), [](double v) { return Json(v); }); }},
    {"plugin:window|current_monitor", [](const Window& w) { return as_json(w.current_monitor(), monitor_json); }},
};

// Gives null for a missing key and for a payload that is not an object, so callers need only check
// the type they want.
Json argument(const Invoke& call, std::string_view key) {
  const auto& payload = call.payload.json();
  if (!payload.is_object()) return nullptr;
  auto found = payload.find(key);
  return found == payload.end() ? Json() : *found;
}

// The window a query is about: the one named by "label", else the calling window.
velmo::Result<Window> target_window(const Invoke& call) {
  auto named = argument(call, "label");
  std::string label = named.is_string() ? named.get<std::string>() : call.window_label;
  if (auto window = call.app.window(label)) return *window;
  return velmo::fail(fmt::format("window {} not found", label));
}

// Expects one of the four names listed in run_shell_query. The first three are tested by name and
// whatever remains is treated as monitor_from_point, so a new monitor query needs its own branch
// above that part.
velmo::Result<Json> monitor_query(const Invoke& call) {
  const auto& monitors = call.app.services().monitors;
  if (!monitors) return velmo::fail("no monitor service");
  if (call.command == "plugin:window|available_monitors") {
    auto all = TRY(monitors->available());
    // Starts as an array so that an empty list is sent as [], not null.
    Json out = Json::array();
    for (const auto& monitor : all) out.push_back(monitor_json(monitor));
    return out;
  }
  if (call.command == "plugin:window|primary_monitor") return monitor_json(TRY(monitors->primary()));
  if (call.command == "plugin:window|cursor_position") return position_json(TRY(monitors->cursor_position()));
  auto x = argument(call, "x"), y = argument(call, "y");
  // A missing coordinate arrives here as null, which is no number, so this one test covers both
  // absent and mistyped values.
  if (!x.is_number() || !y.is_number()) {
    return velmo::fail(fmt::format("invalid args for command `{}`: expected numbers `x` and `y`", call.command));
  }
  // Whole and fractional numbers are both read as double, then cut towards zero: 10.9 becomes 10
  // and -3.7 becomes -3.
  return monitor_json(TRY(monitors->at_point({std::int32_t(x.get<double>()), std::int32_t(y.get<double>())})));
}

// Accepts ASCII letters, digits and - / : _ in a string that is not empty. "auth:changed" passes;
// "auth changed" fails at the space, and an accented letter fails because its UTF-8 bytes lie
// outside the ranges.
bool is_event_name(const Json& value) {
  if (!value.is_string()) return false;
  // get_ref throws on another type, so the string test must come first; it also avoids copying the
  // name.
  const auto& name = value.get_ref<const std::string&>();
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Settles the call, so it must be the last step taken on it.
void answer(Invoke& call, velmo::Result<Json> result) {
  if (result) {
    call.resolver.resolve(std::move(*result));
  } else {
    call.resolver.reject(result.error());
  }
}

// Counts from 1 across all pages and events; atomic, so that two calls at once get different
// numbers.
std::atomic<std::uint64_t> next_listener{1};

} // namespace

bool run_shell_query(Invoke& call) {
  if (call.command == "plugin:event|listen" || call.command == "plugin:event|unlisten") {
    // Both commands check the name first, so a refused listen uses up no number.
    if (!is_event_name(argument(call, "event"))) {
      call.resolver.reject(fmt::format("invalid args `event` for command `{}`: expected an event name", call.command));
    } else if (call.command == "plugin:event|listen") {
      call.resolver.resolve(next_listener++);
    } else {
      // Listen stored nothing, so unlisten has nothing to remove and just confirms with null.
      call.resolver.resolve(nullptr);
    }
    return true;
  }
  if (call.command == "plugin:window|get_all_windows") {
    Json labels = Json::array();
    for (const auto& window : call.app.windows()) labels.push_back(window.label());
    call.resolver.resolve(std::move(labels));
    return true;
  }
  for (std::string_view name : {"plugin:window|available_monitors", "plugin:window|primary_monitor",
                                "plugin:window|monitor_from_point", "plugin:window|cursor_position"}) {
    // The name must match before monitor_query is called, because that function does not recognise
    // foreign commands itself.
    if (call.command != name) continue;
    answer(call, monitor_query(call));
    return true;
  }
  for (const auto& [name, query] : window_queries) {
    if (call.command != name) continue;
    // Looked up only after the name has matched: an unknown command must return false with its
    // resolver untouched, even when its label names no window.
    auto window = target_window(call);
    if (!window) {
      call.resolver.reject(window.error());
    } else {
      answer(call, query(*window));
    }
    return true;
  }
  return false;
}

} // namespace desktop::detail
