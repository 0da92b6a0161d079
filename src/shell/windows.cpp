// The main and quick windows.
#include "shell/windows.hpp"

#include "commands/events.hpp"
#include "desktop/app_handle.hpp"
#include "shell/activity.hpp"
#include "shell/links.hpp"
#include "shell/shell_state.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace velmo {

namespace {

using desktop::LogicalPosition;
using desktop::LogicalSize;
using desktop::PhysicalPosition;
using desktop::PhysicalSize;

// The width is fixed, so place_quick_window centres with this constant and needs no measured size.
// The height starts at the minimum, and quick_resize keeps later requests between the two bounds.
constexpr double quick_width = 720;
constexpr double quick_min_height = 76;
constexpr double quick_max_height = 560;

// The limits of fit_window_to_monitor, in logical pixels.
constexpr double fit_margin = 16;
constexpr std::int64_t fit_min_width = 320;
constexpr std::int64_t fit_min_height = 240;
constexpr double fit_preferred_width = 760;
constexpr double fit_preferred_height = 520;

std::optional<desktop::Monitor> primary_monitor(const desktop::AppHandle& app) {
  // A failed query and a system without a primary monitor both come out as nullopt, so callers
  // need one check.
  auto primary = app.services().monitors->primary();
  return primary ? *primary : std::nullopt;
}

// The monitor the window is on, else the primary one.
std::optional<desktop::Monitor> monitor_of(const desktop::AppHandle& app, const desktop::Window& window) {
  auto current = window.current_monitor();
  if (current && *current) return *current;
  return primary_monitor(app);
}

// The monitor under the mouse pointer, else the primary one.
std::optional<desktop::Monitor> monitor_under_pointer(const desktop::AppHandle& app) {
  auto& monitors = *app.services().monitors;
  // A failed pointer query, a failed lookup and a point outside the known monitors all fall
  // through to the primary monitor.
  if (auto cursor = monitors.cursor_position()) {
    auto under = monitors.at_point(*cursor);
    if (under && *under) return *under;
  }
  return primary_monitor(app);
}

// The cast drops the fraction: a margin of 16 at scale 1.1 is 17.6 and becomes 17 physical pixels.
std::int64_t truncated(double value) { return static_cast<std::int64_t>(value); }

desktop::WindowOptions quick_window_options() {
  desktop::WindowOptions options;
  options.label = std::string(quick_window_label);
  options.page = "quick.html";
  options.title = "Быстрый вопрос — Вельмо";
  options.inner_size = LogicalSize{quick_width, quick_min_height};
  options.resizable = false;
  options.minimizable = false;
  options.maximizable = false;
  options.decorations = false;
  options.transparent = true;
  options.always_on_top = true;
  options.all_workspaces = true;
  options.shadow = true;
  // Created hidden, so that quick_toggle can place it before it is first seen.
  options.visible = false;
  options.focused = true;
  return options;
}

// Centred horizontally on the monitor under the pointer, a little above its middle.
void place_quick_window(const desktop::AppHandle& app, const desktop::Window& quick) {
  auto monitor = monitor_under_pointer(app);
  if (!monitor) return;
  double s = monitor->scale_factor;
  const desktop::Rect& frame = monitor->frame;
  // The monitor's frame is in physical pixels, so it is divided by the scale before the logical
  // width is subtracted. A 2880 x 1800 frame at the origin with scale 2 gives x = (1440 - 720) *
  // 0.5 = 360 and y = 0.22 * 1800 / 2 = 198.
  double x = frame.position.x / s + (frame.size.width / s - quick_width) * 0.5;
  double y = frame.position.y / s + 0.22 * frame.size.height / s;
  (void)quick.set_position(LogicalPosition{x, y});
}

}  // namespace

void fit_window_to_monitor(const desktop::AppHandle& app, const desktop::Window& window) {
  // A state query that fails counts as "no", and the fitting goes on.
  if (window.is_maximized().value_or(false) || window.is_fullscreen().value_or(false)) return;
  auto monitor = monitor_of(app, window);
  if (!monitor) return;
  auto outer = window.outer_size();
  auto inner = window.inner_size();
  auto position = window.outer_position();
  // The arithmetic below needs all three measurements; if one fails, the window stays as it is.
  if (!outer || !inner || !position) return;

  double s = monitor->scale_factor;
  const desktop::Rect& work = monitor->work_area;
  const std::int64_t work_x = work.position.x, work_y = work.position.y;
  const std::int64_t work_w = work.size.width, work_h = work.size.height;
  const std::int64_t margin = truncated(fit_margin * s);
  // The margin is taken off once per axis, not once per side: at scale 1, a work area 1366 wide
  // leaves 1350. The lower bound keeps the result positive on a tiny work area.
  const std::int64_t available_w = std::max(work_w - margin, fit_min_width);
  const std::int64_t available_h = std::max(work_h - margin, fit_min_height);
  const std::int64_t preferred_w = truncated(fit_preferred_width * s);
  const std::int64_t preferred_h = truncated(fit_preferred_height * s);
  // What the window's frame adds around its content. Widening to 64 bits first keeps the
  // subtraction signed.
  const std::int64_t frame_w = std::int64_t(outer->width) - inner->width;
  const std::int64_t frame_h = std::int64_t(outer->height) - inner->height;

  // A screen that cannot hold the preferred minimum lowers the window's minimum size.
  if (preferred_w + frame_w > available_w || preferred_h + frame_h > available_h) {
    // When either axis is short, both minimums are set, and an axis with enough room keeps its
    // preferred value. A frameless window on a 1366 x 768 work area at scale 2 has 1334 x 736
    // available against 1520 x 1040 preferred, so the minimum becomes 667 x 368 logical pixels.
    // This precedes the resize below, which may ask for less than the old minimum.
    double min_w = std::max(double(std::min(available_w - frame_w, preferred_w)) / s, double(fit_min_width));
    double min_h = std::max(double(std::min(available_h - frame_h, preferred_h)) / s, double(fit_min_height));
    (void)window.set_min_inner_size(LogicalSize{min_w, min_h});
  }

  std::int64_t width = outer->width, height = outer->height;
  bool shrunk = width > available_w || height > available_h;
  if (shrunk) {
    width = std::min(width, available_w);
    height = std::min(height, available_h);
    // The resize takes the content size, so the frame comes off again; the bound of 1 stops a
    // negative difference from wrapping in the unsigned cast. `width` and `height` remain outer
    // sizes for the tests below.
    auto inner_w = static_cast<std::uint32_t>(std::max<std::int64_t>(width - frame_w, 1));
    auto inner_h = static_cast<std::uint32_t>(std::max<std::int64_t>(height - frame_h, 1));
    (void)window.set_inner_size(PhysicalSize{inner_w, inner_h});
  }

  // The size limit keeps one margin inside the work area; the on-screen test allows one outside.
  const std::int64_t x = position->x, y = position->y;
  // With a work area from 0 to 1920 and a margin of 16, a window ending at 1930 stays put, while
  // one ending at 1940 is centred again.
  bool off_screen = x < work_x - margin || y < work_y - margin || x + width > work_x + work_w + margin ||
                    y + height > work_y + work_h + margin;
  if (!shrunk && !off_screen) return;
  // If the lower bounds on the available size left the window larger than the work area, the
  // offset is 0 and it starts at the area's corner instead of before it.
  auto centred_x = static_cast<std::int32_t>(work_x + std::max<std::int64_t>(work_w - width, 0) / 2);
  auto centred_y = static_cast<std::int32_t>(work_y + std::max<std::int64_t>(work_h - height, 0) / 2);
  (void)window.set_position(PhysicalPosition{centred_x, centred_y});
}

void show_main_window(const desktop::AppHandle& app) {
  auto main = app.window(desktop::main_window_label);
  if (!main) return;
  // Marked before showing, so that a later ui_ready does not reveal the window a second time.
  app.state<Shell>().revealed.store(true);
  fit_window_to_monitor(app, *main);
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

void reveal_main_window(const desktop::AppHandle& app) {
  Shell& shell = app.state<Shell>();
  // The exchange tests and marks in one atomic step, so of two simultaneous callers one goes on. A
  // hidden start returns before the flag is touched.
  if (shell.start_hidden || shell.revealed.exchange(true)) return;
  auto main = app.window(desktop::main_window_label);
  if (!main) return;
  fit_window_to_monitor(app, *main);
  (void)main->show();
  if (!shell.no_focus) (void)main->set_focus();
}

void quick_toggle(const desktop::AppHandle& app) {
  auto quick = app.window(quick_window_label);
  if (!quick) {
    auto created = app.create_window(add_webview_handlers(quick_window_options(), app));
    if (!created) {
      fmt::print(stderr, "мини-окно: {}\n", created.error());
      return;
    }
    quick = std::move(*created);
  }
  std::atomic<bool>& focus_pending = app.state<Shell>().quick_focus_pending;
  // A second press may arrive while is_focused still says no; the pending flag makes it hide the
  // window instead of showing it again. A visible window that has lost the focus is not hidden but
  // placed anew and focused.
  bool focused = focus_pending.load() || quick->is_focused().value_or(false);
  if (quick->is_visible().value_or(false) && focused) {
    quick_hide(app);
    return;
  }
  // Set before the request, so that the answer cannot come first.
  focus_pending.store(true);
  // Placed before it is shown, so that it does not appear in its old place and then jump.
  place_quick_window(app, *quick);
  (void)quick->show();
  (void)quick->set_focus();
  (void)emit_event(app, quick_shown_event, nullptr);
}

void quick_hide(const desktop::AppHandle& app) {
  auto quick = app.window(quick_window_label);
  if (!quick) return;
  app.state<Shell>().quick_focus_pending.store(false);
  (void)quick->hide();
  // Listed after the hide, so that the quick window no longer counts as visible. A failed
  // visibility query counts as hidden.
  auto windows = app.windows();
  bool any_visible =
      std::ranges::any_of(windows, [](const desktop::Window& w) { return w.is_visible().value_or(false); });
  if (!any_visible) app.hide_application();
}

void quick_resize(const desktop::AppHandle& app, double height) {
  auto quick = app.window(quick_window_label);
  if (!quick) return;
  double clamped = std::clamp(height, quick_min_height, quick_max_height);
  (void)quick->set_inner_size(LogicalSize{quick_width, clamped});
}

void emit_ui_command(const desktop::AppHandle& app, std::string_view name, std::optional<std::string> path) {
  // Without a path the member is still present, as JSON null.
  nlohmann::json payload = {{"name", name}, {"path", path ? nlohmann::json(*path) : nlohmann::json()}};
  (void)emit_event(app, ui_command_event, payload);
}

void open_in_main(const desktop::AppHandle& app, std::string path) {
  *app.state<Shell>().pending_open.lock() = path;
  // The route is stored first because an interface that is still loading can miss the event below;
  // it then gets the route from ui_ready.
  show_main_window(app);
  emit_ui_command(app, "open", std::move(path));
}

std::optional<std::string> ui_ready(const desktop::AppHandle& app, std::string_view window_label) {
  // Another window must not use up the route meant for the main one.
  if (window_label != desktop::main_window_label) return std::nullopt;
  reveal_main_window(app);
  // Taking the route and clearing it happen under one lock, so two calls cannot both receive it.
  return std::exchange(*app.state<Shell>().pending_open.lock(), std::nullopt);
}

void shell_window_event(const desktop::Window& window, desktop::WindowEvent& event) {
  desktop::AppHandle app = window.app();
  // Gaining and losing the focus both settle the request.
  if (window.label() == quick_window_label && event.kind == desktop::WindowEvent::Kind::focus_changed) {
    app.state<Shell>().quick_focus_pending.store(false);
    return;
  }
  if (window.label() != desktop::main_window_label) return;
  switch (event.kind) {
    case desktop::WindowEvent::Kind::close_requested:
      // The window has to survive, since show_main_window looks it up and does not create it.
      event.prevent_close();
      (void)window.hide();
      // Recorded here directly, without relying on a focus event to follow the hide.
      set_app_active(app, false);
      break;
    case desktop::WindowEvent::Kind::focus_changed:
      set_app_active(app, event.focused);
      break;
    case desktop::WindowEvent::Kind::destroyed:
      break;
  }
}

}  // namespace velmo
