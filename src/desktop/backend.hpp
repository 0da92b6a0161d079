// What a back end (GTK, headless) provides to the shell: the main loop, native windows with
// their web views, and the desktop services. Everything here except post() and on_main_thread()
// is called on the main thread only.
#pragma once

#include "common/result.hpp"
#include "desktop/geometry.hpp"
#include "desktop/services.hpp"
#include "desktop/window.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace desktop {

struct ShellConfig;

// Names the answer slot of one message from a page; the back end chooses it.
using ReplyId = std::uint64_t;

// The shell's side of one window, called by the back end on the main thread.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // One message of the page protocol from the document at `page_url` in the window. The host
  // answers it exactly once through NativeWindow::answer with `reply` (possibly later, from the
  // main thread).
  virtual void page_message(std::string text, ReplyId reply, std::string page_url) = 0;
  // The web view started showing a new page (a load, a reload, a navigation): channels of the
  // page before it are gone, and so are the answer slots of its messages.
  virtual void page_loaded(std::string url) = 0;
  virtual void window_event(WindowEvent& event) = 0;
};

// The back end's side of one window.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  // The answer to the page's message `reply` (see page_protocol.hpp); an empty text answers
  // nothing. A reply whose page is gone is ignored.
  virtual void answer(ReplyId reply, std::string text) = 0;
  // A message the page did not ask for: an event or a channel message.
  virtual void push(std::string text) = 0;
  // Destroys the window; the back end then reports WindowEvent::Kind::destroyed.
  virtual void destroy() = 0;

  virtual velmo::Status show() = 0;
  virtual velmo::Status hide() = 0;
  virtual velmo::Status set_focus() = 0;
  virtual velmo::Status minimize() = 0;
  virtual velmo::Status unminimize() = 0;
  virtual velmo::Status toggle_maximize() = 0;
  // Reports a close request to the host, as the user's close button does.
  virtual velmo::Status request_close() = 0;
  virtual velmo::Result<bool> is_visible() = 0;
  virtual velmo::Result<bool> is_focused() = 0;
  virtual velmo::Result<bool> is_minimized() = 0;
  virtual velmo::Result<bool> is_maximized() = 0;
  virtual velmo::Result<bool> is_fullscreen() = 0;
  virtual velmo::Result<PhysicalSize> inner_size() = 0;
  virtual velmo::Result<PhysicalSize> outer_size() = 0;
  virtual velmo::Result<PhysicalPosition> outer_position() = 0;
  virtual velmo::Result<double> scale_factor() = 0;
  virtual velmo::Result<std::optional<Monitor>> current_monitor() = 0;
  virtual velmo::Result<WindowGeometry> geometry() = 0;
  virtual velmo::Status set_inner_size(Size size) = 0;
  virtual velmo::Status set_min_inner_size(std::optional<Size> size) = 0;
  virtual velmo::Status set_position(Position position) = 0;
  virtual velmo::Status set_zoom(double factor) = 0;
  virtual velmo::Status start_dragging() = 0;
  virtual velmo::Status set_badge_count(std::optional<std::int64_t> count) = 0;
  virtual velmo::Status set_theme(std::optional<Theme> theme) = 0;
};

// The shell's side of the application: what a back end needs of it. The configuration may be
// read from any thread; the rest is called on the main thread.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  // What the shell knows of the compiled-in configuration (names, interface files, icon).
  virtual const ShellConfig& config() const = 0;
  // The loop runs: the shell runs its set-up step now.
  virtual void loop_started() = 0;
  // The user opened the running application again (a click on its icon).
  virtual void reopen(bool has_visible_windows) = 0;
  // The user asked to quit (the menu's Quit): the shell ends the application its own way.
  virtual void request_exit(int code) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // The shell that uses this back end, given once when the application is built.
  virtual void attach(std::weak_ptr<BackendHost> host) = 0;

  // Queues `job` for the main thread; jobs run in the order posted. After the loop has ended the
  // job is dropped without running and the answer is false. Any thread.
  virtual bool post(std::move_only_function<void()> job) = 0;
  // Any thread.
  virtual bool on_main_thread() const = 0;
  // Runs the event loop on the calling thread, which becomes the main thread: calls the attached
  // host's loop_started() first, then serves posted jobs and the desktop until quit().
  virtual int run() = 0;
  virtual void quit(int code) = 0;

  // `page_url` is the full address of the first page.
  virtual velmo::Result<std::unique_ptr<NativeWindow>> create_window(const WindowOptions& options,
                                                                     const std::string& page_url,
                                                                     WindowHost& host) = 0;
  virtual void hide_application() = 0;
  // The services of this back end; the builder may replace any of them.
  virtual Services services() = 0;
};

// Runs `fn` on the main thread through backend.post() and waits for it. False when the loop
// dropped the job without running it (it had ended). Call it from another thread only.
bool post_and_wait(Backend& backend, const std::function<void()>& fn);

} // namespace desktop
