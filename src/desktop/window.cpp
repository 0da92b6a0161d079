// Window handles: every operation is carried to the main thread.
#include "desktop/window.hpp"

#include "desktop/app_core.hpp"

#include <fmt/format.h>

namespace desktop {

// Carries each window operation to the main thread and brings its result back to the caller. The
// handle holds shared ownership of the core and of the window's slot, so copies refer to the same
// window and stay usable as objects after it has closed. Operations and state queries go through
// on_native, which checks that the window still exists and then calls the native window. The
// label, address, open flag and application are read directly from the slot or the core.
Window::Window(std::shared_ptr<detail::AppCore> core, std::shared_ptr<detail::WindowSlot> slot)
    : m_core(std::move(core)), m_slot(std::move(slot)) {}

// The reference points into the slot, so it must not outlive the last owner of that slot.
const std::string& Window::label() const { return m_slot->label; }

AppHandle Window::app() const { return AppHandle(m_core); }

// Does not pass through on_native, so it has no way to report a closed window as an error.
std::string Window::url() const { return m_slot->url(); }

// Only a momentary answer: the window may close right after. Operations therefore make their own
// check on the main thread, and callers should handle their errors rather than rely on this.
bool Window::is_open() const { return m_slot->open; }

// Two results are nested: the outer one says whether the main thread ran the lambda, the inner one
// is the operation's own. Both failures come back as one velmo::Result<R>, told apart by their
// text.
template <class R, class F>
velmo::Result<R> Window::on_native(F&& fn) const {
  auto result = m_core->handle().run_on_main_sync([&]() -> velmo::Result<R> {
    // Checked inside the lambda, on the main thread, because the window can close while the call
    // is on its way there. Both the flag and the native pointer must hold before the pointer is
    // used.
    if (!m_slot->open || !m_slot->native) return velmo::fail(fmt::format("window {} is closed", m_slot->label));
    return fn(*m_slot->native);
  });
  // No inner result exists in this case, so this must come before the dereference below.
  if (!result) return velmo::fail("the application has ended");
  return std::move(*result);
}

velmo::Status Window::show() const { return on_native<void>([](NativeWindow& w) { return w.show(); }); }
velmo::Status Window::hide() const { return on_native<void>([](NativeWindow& w) { return w.hide(); }); }
velmo::Status Window::set_focus() const { return on_native<void>([](NativeWindow& w) { return w.set_focus(); }); }
velmo::Status Window::minimize() const { return on_native<void>([](NativeWindow& w) { return w.minimize(); }); }
velmo::Status Window::unminimize() const { return on_native<void>([](NativeWindow& w) { return w.unminimize(); }); }
velmo::Status Window::toggle_maximize() const {
  return on_native<void>([](NativeWindow& w) { return w.toggle_maximize(); });
}
// Success means that the request was passed on, not that the window is gone, since a handler may
// keep it open.
velmo::Status Window::close() const { return on_native<void>([](NativeWindow& w) { return w.request_close(); }); }

velmo::Result<bool> Window::is_visible() const { return on_native<bool>([](NativeWindow& w) { return w.is_visible(); }); }
velmo::Result<bool> Window::is_focused() const { return on_native<bool>([](NativeWindow& w) { return w.is_focused(); }); }
velmo::Result<bool> Window::is_minimized() const {
  return on_native<bool>([](NativeWindow& w) { return w.is_minimized(); });
}
velmo::Result<bool> Window::is_maximized() const {
  return on_native<bool>([](NativeWindow& w) { return w.is_maximized(); });
}
velmo::Result<bool> Window::is_fullscreen() const {
  return on_native<bool>([](NativeWindow& w) { return w.is_fullscreen(); });
}

velmo::Result<PhysicalSize> Window::inner_size() const {
  return on_native<PhysicalSize>([](NativeWindow& w) { return w.inner_size(); });
}
velmo::Result<PhysicalSize> Window::outer_size() const {
  return on_native<PhysicalSize>([](NativeWindow& w) { return w.outer_size(); });
}
velmo::Result<PhysicalPosition> Window::outer_position() const {
  return on_native<PhysicalPosition>([](NativeWindow& w) { return w.outer_position(); });
}
velmo::Result<double> Window::scale_factor() const {
  return on_native<double>([](NativeWindow& w) { return w.scale_factor(); });
}
// There are three outcomes: an error when the window is closed, an empty optional when it is on no
// monitor, or the monitor.
velmo::Result<std::optional<Monitor>> Window::current_monitor() const {
  return on_native<std::optional<Monitor>>([](NativeWindow& w) { return w.current_monitor(); });
}
velmo::Result<WindowGeometry> Window::geometry() const {
  return on_native<WindowGeometry>([](NativeWindow& w) { return w.geometry(); });
}

// The setters capture their parameter by reference, which holds because on_native returns only
// after the lambda's result is back. An asynchronous version would have to copy it.
velmo::Status Window::set_inner_size(Size size) const {
  return on_native<void>([&](NativeWindow& w) { return w.set_inner_size(size); });
}
velmo::Status Window::set_min_inner_size(std::optional<Size> size) const {
  return on_native<void>([&](NativeWindow& w) { return w.set_min_inner_size(size); });
}
velmo::Status Window::set_position(Position position) const {
  return on_native<void>([&](NativeWindow& w) { return w.set_position(position); });
}
velmo::Status Window::set_zoom(double factor) const {
  return on_native<void>([&](NativeWindow& w) { return w.set_zoom(factor); });
}
velmo::Status Window::start_dragging() const {
  return on_native<void>([](NativeWindow& w) { return w.start_dragging(); });
}
// An empty count is passed to the native window unchanged, as are an empty theme and an empty
// minimum size; it is not turned into 0 here.
velmo::Status Window::set_badge_count(std::optional<std::int64_t> count) const {
  return on_native<void>([&](NativeWindow& w) { return w.set_badge_count(count); });
}
velmo::Status Window::set_theme(std::optional<Theme> theme) const {
  return on_native<void>([&](NativeWindow& w) { return w.set_theme(theme); });
}

} // namespace desktop
