// Zoom of the main window.
#include "shell/zoom.hpp"

#include "commands/events.hpp"
#include "desktop/app_handle.hpp"
#include "settings/settings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace velmo {

namespace {

constexpr double min_zoom = 0.7;
constexpr double max_zoom = 1.6;

}  // namespace

void change_zoom(const desktop::AppHandle& app, ZoomChange change, double delta) {
  Settings& settings = app.state<Settings>();
  double wanted = 1.0;
  // The step starts from the stored zoom, not from the view's: 1.5 with a delta of 0.2 gives 1.7,
  // cut to 1.6. A reset ignores `delta`.
  if (change == ZoomChange::step) wanted = std::clamp(settings_load(settings).zoom + delta, min_zoom, max_zoom);
  auto stored = settings_patch(settings, nlohmann::json{{"zoom", wanted}});
  if (!stored) return;
  // The view and the event take the value the settings returned, not `wanted`, so both match what
  // was stored.
  apply_zoom(app, stored->zoom);
  (void)emit_event(app, settings_changed_event, nlohmann::json{{"zoom", stored->zoom}});
}

void apply_zoom(const desktop::AppHandle& app, double factor) {
  if (auto main = app.window(desktop::main_window_label)) (void)main->set_zoom(factor);
}

}  // namespace velmo
