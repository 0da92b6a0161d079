// Windows with one web view each. A Window is a copyable handle usable from any thread: every
// operation is carried out on the main thread (inline when the caller is already there) and
// fails when the window has been destroyed or the application has ended.
#pragma once

#include "common/result.hpp"
#include "desktop/geometry.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace desktop {

namespace detail {
class AppCore;
struct WindowSlot;
} // namespace detail

class AppHandle;

enum class Theme { light, dark };

enum class TitleBar {
  visible,
  overlay,  // transparent, the content reaching under it, the title text hidden
};

// A download that a page starts. For `requested` the back end gives the destination the page
// asked for (an absolute path), or only a file name, or nothing; the handler sets the absolute
// path to write to. The back end never replaces a file that exists there, unless the handler
// sets `may_replace` (for a file it made for this download). For `finished` the back end fills
// `path` (when it knows it) and `success`.
struct DownloadEvent {
  enum class Kind { requested, finished };
  Kind kind = Kind::requested;
  std::string url{};
  std::filesystem::path destination{};
  bool may_replace = false;
  std::optional<std::filesystem::path> path{};
  bool success = false;
};

// Where a window is, as the window-state add-on saves and restores it: the size and position it
// has when neither maximised nor full screen (logical pixels), and its state.
struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool has_position = false;  // false until the window has been placed on screen
  bool maximized = false;
  bool fullscreen = false;
  bool decorated = true;
  bool operator==(const WindowGeometry&) const = default;
};

struct WindowOptions {
  std::string label{};
  std::string page{};  // a page of the embedded interface ("index.html") or an absolute URL
  std::string title{};
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size{};
  bool visible = true;
  bool focused = true;
  bool centered = false;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool all_workspaces = false;
  bool shadow = true;
  TitleBar title_bar = TitleBar::visible;
  std::optional<LogicalPosition> buttons_position{};
  // A saved geometry to start from (its position only when it lies on a monitor).
  std::optional<WindowGeometry> restore{};
  // Scripts put into every page of the window at document start, after the shell's own.
  std::vector<std::string> page_scripts{};
  // Asked before the web view loads another address; false keeps the page where it is.
  std::function<bool(const std::string& url)> on_navigation{};
  // A page asked for a new window; none is ever created.
  std::function<void(const std::string& url)> on_new_window{};
  // Downloads the page starts; false cancels a requested download, whose end is then not
  // reported.
  std::function<bool(DownloadEvent& event)> on_download{};
};

// What happens to a window, reported to the application's window-event handler on the main thread.
struct WindowEvent {
  enum class Kind { close_requested, focus_changed, destroyed };
  explicit WindowEvent(Kind kind_in, bool focused_in = false) : kind(kind_in), focused(focused_in) {}
  Kind kind;
  bool focused;  // for focus_changed

  // For close_requested: keep the window open.
  void prevent_close() { m_close_prevented = true; }
  bool close_prevented() const { return m_close_prevented; }

 private:
  bool m_close_prevented = false;
};

class Window {
 public:
  const std::string& label() const;
  // The application the window belongs to (for handlers that are given only the window).
  AppHandle app() const;
  // The address of the page the web view shows now.
  std::string url() const;
  bool is_open() const;

  velmo::Status show() const;
  velmo::Status hide() const;
  velmo::Status set_focus() const;
  velmo::Status minimize() const;
  velmo::Status unminimize() const;
  velmo::Status toggle_maximize() const;
  // Like the user's close button: the window-event handler may keep the window open.
  velmo::Status close() const;

  velmo::Result<bool> is_visible() const;
  velmo::Result<bool> is_focused() const;
  velmo::Result<bool> is_minimized() const;
  velmo::Result<bool> is_maximized() const;
  velmo::Result<bool> is_fullscreen() const;

  velmo::Result<PhysicalSize> inner_size() const;
  velmo::Result<PhysicalSize> outer_size() const;
  velmo::Result<PhysicalPosition> outer_position() const;
  velmo::Result<double> scale_factor() const;
  // The monitor the window is on, or none.
  velmo::Result<std::optional<Monitor>> current_monitor() const;
  velmo::Result<WindowGeometry> geometry() const;

  velmo::Status set_inner_size(Size size) const;
  velmo::Status set_min_inner_size(std::optional<Size> size) const;
  velmo::Status set_position(Position position) const;
  // The zoom factor of the window's web view (1.0 is normal).
  velmo::Status set_zoom(double factor) const;
  velmo::Status start_dragging() const;
  velmo::Status set_badge_count(std::optional<std::int64_t> count) const;
  velmo::Status set_theme(std::optional<Theme> theme) const;

 private:
  friend class detail::AppCore;
  Window(std::shared_ptr<detail::AppCore> core, std::shared_ptr<detail::WindowSlot> slot);

  template <class R, class F>
  velmo::Result<R> on_native(F&& fn) const;

  std::shared_ptr<detail::AppCore> m_core;
  std::shared_ptr<detail::WindowSlot> m_slot;
};

} // namespace desktop
