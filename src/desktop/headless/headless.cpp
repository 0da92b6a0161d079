// The headless back end: a main loop over a job queue, windows as records, pages as recorders.
#include "desktop/headless/headless.hpp"

#include "common/read_json.hpp"
#include "desktop/answer.hpp"
#include "desktop/page_protocol.hpp"

#include <fmt/format.h>

#include <future>

namespace desktop::headless {

// Runs the shell without a display. One thread, the one inside run, takes jobs from a queue; calls
// from a page become jobs that reach the window's host, and what the shell sends back goes through
// deliver, which appends it to the window's messages and wakes waiting callers. Shared state sits
// behind two kinds of mutex, the backend's and one per window; where both are held, the backend's
// is taken first. Host callbacks are made with neither held, because a handler may call straight
// back into the window or the backend.
struct HeadlessWindow {
  WindowOptions options;
  WindowHost* host = nullptr;  // main thread; null once destroyed
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  WindowRecord record;
  std::vector<nlohmann::json> messages;
  std::optional<std::string> failure;
  std::uint64_t next_call_id = 1;
  ReplyId next_reply = 1;  // main thread
};

namespace {

// Window operations call this before they touch the record, so a failing operation leaves the
// record as it was. The lock is released on return, which the callers need: they lock the same
// non-recursive mutex again for the change itself.
velmo::Status failure_of(const HeadlessWindow& window) {
  std::lock_guard lock(window.mutex);
  if (window.failure) return velmo::fail(*window.failure);
  return {};
}

} // namespace

// The native side of one headless window; runs on the main thread only.
class HeadlessNativeWindow : public NativeWindow {
 public:
  HeadlessNativeWindow(std::shared_ptr<HeadlessBackend> backend, std::shared_ptr<HeadlessWindow> window)
      : m_backend(std::move(backend)), m_window(std::move(window)) {}

  // The reply id is not needed here: PendingAnswer finds its answer by the call id inside the
  // message. Empty text means there is nothing to deliver, and no message is recorded.
  void answer(ReplyId, std::string text) override {
    if (!text.empty()) m_backend->deliver(*m_window, text);
  }
  void push(std::string text) override { m_backend->deliver(*m_window, text); }

  // The host is cleared first, so that jobs still queued for this window find null and do nothing.
  // The map entry goes before the host is told, so the label is free again when the destroyed
  // event arrives. Pages and pending answers share ownership of the record and can still read its
  // messages afterwards.
  void destroy() override {
    WindowHost* host = m_window->host;
    m_window->host = nullptr;
    {
      std::lock_guard lock(m_backend->m_mutex);
      auto found = m_backend->m_windows.find(m_window->record.label);
      // The entry is erased only when it is this very window, so that another window registered
      // under the same label would stay.
      if (found != m_backend->m_windows.end() && found->second == m_window) m_backend->m_windows.erase(found);
    }
    WindowEvent event(WindowEvent::Kind::destroyed);
    if (host) host->window_event(event);
  }

  velmo::Status show() override {
    TRY(failure_of(*m_window));
    update([](WindowRecord& r) { r.visible = true; });
    // Showing any window also ends the hidden state that hide_application set. The window's own
    // lock was released inside update, so the two mutexes are not held together here.
    std::lock_guard lock(m_backend->m_mutex);
    m_backend->m_hidden_application = false;
    return {};
  }
  velmo::Status hide() override {
    TRY(failure_of(*m_window));
    update([](WindowRecord& r) { r.visible = false; });
    lose_focus();
    return {};
  }
  velmo::Status set_focus() override {
    TRY(failure_of(*m_window));
    m_backend->focus_only(m_window);
    return {};
  }
  velmo::Status minimize() override {
    TRY(failure_of(*m_window));
    update([](WindowRecord& r) { r.minimized = true; });
    lose_focus();
    return {};
  }
  velmo::Status unminimize() override {
    TRY(failure_of(*m_window));
    update([](WindowRecord& r) { r.minimized = false; });
    return {};
  }
  velmo::Status toggle_maximize() override {
    TRY(failure_of(*m_window));
    // A window that cannot be resized or maximized reports success and keeps its state; the caller
    // gets no error to tell the two cases apart.
    if (!m_window->options.resizable || !m_window->options.maximizable) return {};
    update([](WindowRecord& r) { r.maximized = !r.maximized; });
    return {};
  }
  velmo::Status request_close() override {
    TRY(failure_of(*m_window));
    // This only raises the event. The record stays in place until the host's side calls destroy.
    WindowEvent event(WindowEvent::Kind::close_requested);
    if (m_window->host) m_window->host->window_event(event);
    return {};
  }

  velmo::Result<bool> is_visible() override { return read<bool>([](const WindowRecord& r) { return r.visible; }); }
  velmo::Result<bool> is_focused() override { return read<bool>([](const WindowRecord& r) { return r.focused; }); }
  velmo::Result<bool> is_minimized() override { return read<bool>([](const WindowRecord& r) { return r.minimized; }); }
  velmo::Result<bool> is_maximized() override { return read<bool>([](const WindowRecord& r) { return r.maximized; }); }
  velmo::Result<bool> is_fullscreen() override { return read<bool>([](const WindowRecord& r) { return r.fullscreen; }); }
  velmo::Result<PhysicalSize> inner_size() override {
    return read<PhysicalSize>([](const WindowRecord& r) { return r.inner_size; });
  }
  velmo::Result<PhysicalSize> outer_size() override {
    // The frame is read before read takes the window's mutex, because frame_size locks the
    // backend's, and that one comes first in the lock order. With an inner size of 800 x 600 and a
    // frame of 2 x 30 the result is 802 x 630.
    PhysicalSize frame = frame_size();
    return read<PhysicalSize>([&](const WindowRecord& r) {
      return PhysicalSize{r.inner_size.width + frame.width, r.inner_size.height + frame.height};
    });
  }
  velmo::Result<PhysicalPosition> outer_position() override {
    return read<PhysicalPosition>([](const WindowRecord& r) { return r.position; });
  }
  velmo::Result<double> scale_factor() override {
    TRY(failure_of(*m_window));
    return scale();
  }
  velmo::Result<std::optional<Monitor>> current_monitor() override {
    TRY(failure_of(*m_window));
    return monitor();
  }
  velmo::Result<WindowGeometry> geometry() override {
    TRY(failure_of(*m_window));
    // The scale has to be worked out before the lock, since monitor locks the same window mutex.
    // The divisions below are cut towards zero: 101 physical pixels at scale 2 become 50.
    double factor = scale();
    std::lock_guard lock(m_window->mutex);
    const WindowRecord& r = m_window->record;
    return WindowGeometry{.x = int(r.position.x / factor),
                          .y = int(r.position.y / factor),
                          .width = int(r.inner_size.width / factor),
                          .height = int(r.inner_size.height / factor),
                          .has_position = true,
                          .maximized = r.maximized,
                          .fullscreen = r.fullscreen,
                          .decorated = m_window->options.decorations};
  }
  velmo::Status set_inner_size(Size size) override {
    TRY(failure_of(*m_window));
    // A logical size is converted with the scale of the monitor the window is on at this moment.
    // The result is stored as it is; the recorded minimum size is not applied to it.
    PhysicalSize physical = to_physical(size, scale());
    update([&](WindowRecord& r) { r.inner_size = physical; });
    return {};
  }
  velmo::Status set_min_inner_size(std::optional<Size> size) override {
    TRY(failure_of(*m_window));
    std::optional<PhysicalSize> physical;
    if (size) physical = to_physical(*size, scale());
    update([&](WindowRecord& r) { r.min_inner_size = physical; });
    return {};
  }
  velmo::Status set_position(Position position) override {
    TRY(failure_of(*m_window));
    // The scale is that of the monitor under the window before the move, even when the new
    // position lies on another monitor.
    PhysicalPosition physical = to_physical(position, scale());
    update([&](WindowRecord& r) { r.position = physical; });
    return {};
  }
  velmo::Status set_zoom(double factor) override {
    TRY(failure_of(*m_window));
    update([&](WindowRecord& r) { r.zoom = factor; });
    return {};
  }
  velmo::Status start_dragging() override {
    TRY(failure_of(*m_window));
    update([](WindowRecord& r) { ++r.drag_starts; });
    return {};
  }
  velmo::Status set_badge_count(std::optional<std::int64_t> count) override {
    TRY(failure_of(*m_window));
    update([&](WindowRecord& r) { r.badge_count = count; });
    return {};
  }
  velmo::Status set_theme(std::optional<Theme> theme) override {
    TRY(failure_of(*m_window));
    update([&](WindowRecord& r) { r.theme = theme; });
    return {};
  }

 private:
  // The change runs with the window's mutex held, so it must not call anything that locks it
  // again, such as scale or failure_of.
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(m_window->mutex);
    change(m_window->record);
  }
  template <class R, class F>
  velmo::Result<R> read(F&& get) {
    TRY(failure_of(*m_window));
    std::lock_guard lock(m_window->mutex);
    return get(m_window->record);
  }
  PhysicalSize frame_size() const {
    std::lock_guard lock(m_backend->m_mutex);
    return m_backend->m_frame;
  }
  // The monitor under the window's centre.
  std::optional<Monitor> monitor() const {
    // The frame is copied first so that the backend's mutex is not taken while the window's is
    // held. The centre includes the frame: position 100, inner width 800 and frame width 20 give x
    // = 510.
    PhysicalSize frame = frame_size();
    double x = 0, y = 0;
    {
      std::lock_guard lock(m_window->mutex);
      const auto& r = m_window->record;
      x = r.position.x + (r.inner_size.width + frame.width) / 2.0;
      y = r.position.y + (r.inner_size.height + frame.height) / 2.0;
    }
    return m_backend->monitors().monitor_at(x, y);
  }
  // Falls back in steps: the monitor under the window's centre, then the primary monitor when the
  // centre is on none, then 1.0 when the system names no primary either.
  double scale() const {
    if (auto current = monitor()) return current->scale_factor;
    if (auto primary = m_backend->monitors().primary_monitor()) return primary->scale_factor;
    return 1.0;
  }
  // Hiding and minimizing end here. No other window gains the focus in exchange, and a window that
  // was not focused raises no event. The event is sent after the lock is released, so that the
  // handler can ask for is_focused without blocking on the same mutex.
  void lose_focus() {
    bool was_focused = false;
    {
      std::lock_guard lock(m_window->mutex);
      was_focused = m_window->record.focused;
      m_window->record.focused = false;
    }
    if (!was_focused || !m_window->host) return;
    WindowEvent event(WindowEvent::Kind::focus_changed, false);
    m_window->host->window_event(event);
  }

  std::shared_ptr<HeadlessBackend> m_backend;
  std::shared_ptr<HeadlessWindow> m_window;
};

// --- PendingAnswer ---

namespace {

// Returns a pointer into the vector, valid only while the caller keeps the window's mutex locked.
// When an id was used for more than one call, the oldest answer is the one found.
const nlohmann::json* find_answer(const std::vector<nlohmann::json>& messages, std::uint64_t id) {
  for (const auto& message : messages) {
    if (message.value("kind", "") == "answer" && message.value("id", std::uint64_t(0)) == id) return &message;
  }
  return nullptr;
}

} // namespace

std::optional<Answer> PendingAnswer::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_window->mutex);
  const nlohmann::json* found = nullptr;
  // The predicate stores what it found, and the lock is held again when wait_for returns, so the
  // pointer can be read below. The message is not removed: a second wait gives the same answer
  // again.
  m_window->changed.wait_for(lock, timeout, [&] { return (found = find_answer(m_window->messages, m_id)) != nullptr; });
  if (!found) return std::nullopt;
  bool ok = found->value("ok", false);
  // A message with id 3, ok true and value 5 gives Answer{true, 5}. With ok false the error entry
  // is taken instead, and an absent entry becomes a JSON null.
  return Answer{ok, found->value(ok ? "value" : "error", nlohmann::json())};
}

// --- HeadlessPage ---

PendingAnswer HeadlessPage::call(std::string command) const {
  return call(std::move(command), nlohmann::json::object());
}

PendingAnswer HeadlessPage::call(std::string command, nlohmann::json payload, std::optional<std::uint64_t> id) const {
  std::uint64_t call_id = 0;
  {
    std::lock_guard lock(m_window->mutex);
    // The argument of value_or is evaluated in either case, so an explicit id uses up a number
    // too: after a first call with id 7, the next call without an id gets 2.
    call_id = id.value_or(m_window->next_call_id++);
  }
  // The call is only queued here, and the result of posting is not passed on. Once the loop has
  // ended nothing will answer, and wait returns none after its full timeout.
  post(protocol::encode_call(call_id, command, payload));
  return PendingAnswer(m_window, call_id);
}

PendingAnswer HeadlessPage::call_raw(std::string command, RawBody body, std::optional<std::uint64_t> id) const {
  std::uint64_t call_id = 0;
  {
    std::lock_guard lock(m_window->mutex);
    call_id = id.value_or(m_window->next_call_id++);
  }
  post(protocol::encode_raw_call(call_id, command, body));
  return PendingAnswer(m_window, call_id);
}

void HeadlessPage::post(std::string text) const {
  // The job shares ownership of the window, so the record outlives a destroy that comes before it;
  // the host check then drops the message. The address is read when the job runs, not when it was
  // posted, and is copied so that an answer delivered during page_message can lock the window.
  m_backend->post([window = m_window, text = std::move(text)]() mutable {
    if (!window->host) return;
    std::string url;
    {
      std::lock_guard lock(window->mutex);
      url = window->record.url;
    }
    window->host->page_message(std::move(text), window->next_reply++, std::move(url));
  });
}

std::vector<nlohmann::json> HeadlessPage::messages() const {
  std::lock_guard lock(m_window->mutex);
  return m_window->messages;
}

std::vector<nlohmann::json> HeadlessPage::events(std::string_view name) const {
  std::vector<nlohmann::json> out;
  for (const auto& message : messages()) {
    if (message.value("kind", "") == "event" && message.value("event", "") == name) out.push_back(message["payload"]);
  }
  return out;
}

std::vector<nlohmann::json> HeadlessPage::channel(std::string_view id) const {
  std::vector<nlohmann::json> out;
  for (const auto& message : messages()) {
    if (message.value("kind", "") == "channel" && message.value("channel", "") == id) out.push_back(message["message"]);
  }
  return out;
}

bool HeadlessPage::wait_until(const std::function<bool(const std::vector<nlohmann::json>&)>& ready,
                              std::chrono::milliseconds timeout) const {
  // The predicate runs without the lock, so that it may use the page's other accessors.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::vector<nlohmann::json> messages;
    std::size_t seen = 0;
    {
      std::lock_guard lock(m_window->mutex);
      messages = m_window->messages;
      // The count belongs to the same snapshot that ready sees. If the snapshot has 3 messages and
      // a fourth arrives while ready runs, the wait below finds 4 != 3 and returns at once, so no
      // message is missed. The deadline is fixed before the loop, so new messages do not extend
      // it.
      seen = messages.size();
    }
    if (ready(messages)) return true;
    std::unique_lock lock(m_window->mutex);
    if (!m_window->changed.wait_until(lock, deadline, [&] { return m_window->messages.size() != seen; })) return false;
  }
}

void HeadlessPage::reload() const {
  m_backend->on_main([window = m_window] {
    std::string url;
    {
      std::lock_guard lock(window->mutex);
      // Messages recorded before the reload are kept, so a caller that looks for new ones has to
      // allow for the old ones.
      ++window->record.page_loads;
      url = window->record.url;
    }
    if (window->host) window->host->page_loaded(url);
  });
}

void HeadlessPage::load(std::string url) const {
  m_backend->on_main([window = m_window, url = std::move(url)] {
    {
      std::lock_guard lock(window->mutex);
      ++window->record.page_loads;
      // The address changes before the host hears of the load, so page messages handled from then
      // on carry the new one.
      window->record.url = url;
    }
    if (window->host) window->host->page_loaded(url);
  });
}

bool HeadlessPage::navigate(std::string url) const {
  bool allowed = false;
  // Capturing by reference works because on_main returns only when the job has run or been
  // dropped. If the loop has ended, allowed stays false and nothing is loaded. A window without a
  // navigation handler allows every address.
  m_backend->on_main([&] {
    allowed = !m_window->options.on_navigation || m_window->options.on_navigation(url);
  });
  if (allowed) load(std::move(url));
  return allowed;
}

// --- HeadlessBackend ---

std::shared_ptr<HeadlessBackend> HeadlessBackend::create() { return std::shared_ptr<HeadlessBackend>(new HeadlessBackend()); }

HeadlessBackend::HeadlessBackend()
    : m_opener(std::make_shared<RecordingOpener>()), m_notifier(std::make_shared<RecordingNotifier>()),
      m_shortcut(std::make_shared<FakeGlobalShortcut>()), m_autostart(std::make_shared<FakeAutostart>()),
      m_menus(std::make_shared<RecordingMenus>()), m_monitors(std::make_shared<FakeMonitors>()),
      m_dialogs(std::make_shared<FakeFileDialogs>()), m_launch_urls(std::make_shared<FakeLaunchUrls>()) {}

HeadlessBackend::~HeadlessBackend() = default;

void HeadlessBackend::set_frame(PhysicalSize frame) {
  std::lock_guard lock(m_mutex);
  m_frame = frame;
}

// Setting no text lifts the failure. A label with no open window is ignored.
void HeadlessBackend::fail_window(std::string_view label, std::optional<std::string> text) {
  auto window = find_window(label);
  if (!window) return;
  std::lock_guard lock(window->mutex);
  window->failure = std::move(text);
}

void HeadlessBackend::set_observer(std::function<void(const std::string&, const nlohmann::json&)> observer) {
  std::lock_guard lock(m_mutex);
  m_observer = std::move(observer);
}

// The shared pointer keeps the window usable after the backend's lock is released, even if the
// window is destroyed meanwhile. Callers on other threads must leave the host check to the main
// thread.
std::shared_ptr<HeadlessWindow> HeadlessBackend::find_window(std::string_view label) const {
  std::lock_guard lock(m_mutex);
  auto found = m_windows.find(label);
  return found == m_windows.end() ? nullptr : found->second;
}

std::optional<WindowRecord> HeadlessBackend::window(std::string_view label) const {
  auto window = find_window(label);
  if (!window) return std::nullopt;
  std::lock_guard lock(window->mutex);
  return window->record;
}

std::optional<HeadlessPage> HeadlessBackend::page(std::string_view label) {
  auto window = find_window(label);
  if (!window) return std::nullopt;
  return HeadlessPage(shared_from_this(), std::move(window));
}

bool HeadlessBackend::hidden_application() const {
  std::lock_guard lock(m_mutex);
  return m_hidden_application;
}

// Works in two passes: the flags change under the locks, then the events go out without them.
// Windows whose flag already fits are skipped and raise no event. Events follow the order of
// labels in the map, so moving the focus from "main" to "about" tells "about" it gained the focus
// before "main" hears it lost it.
void HeadlessBackend::focus_only(const std::shared_ptr<HeadlessWindow>& target) {
  std::vector<std::pair<std::shared_ptr<HeadlessWindow>, bool>> changes;
  {
    std::lock_guard lock(m_mutex);
    for (const auto& [label, window] : m_windows) {
      bool focus = window == target;
      std::lock_guard window_lock(window->mutex);
      if (window->record.focused == focus) continue;
      window->record.focused = focus;
      changes.emplace_back(window, focus);
    }
  }
  for (const auto& [window, focus] : changes) {
    if (!window->host) continue;
    WindowEvent event(WindowEvent::Kind::focus_changed, focus);
    window->host->window_event(event);
  }
}

void HeadlessBackend::deliver(HeadlessWindow& window, const std::string& text) {
  // What a page receives may carry text a producer passed on unread: it is recorded within the
  // bounds of outside JSON, so that keeping and copying the record never recurses without end.
  auto read = velmo::read_json(text, {.max_bytes = text.size()});
  // Text that cannot be read is still recorded, as a discarded value, so every delivery adds one
  // message and wakes the waiters.
  nlohmann::json message = read ? std::move(read->value) : nlohmann::json(nlohmann::json::value_t::discarded);
  std::string label;
  {
    std::lock_guard lock(window.mutex);
    label = window.record.label;
    window.messages.push_back(message);
  }
  window.changed.notify_all();
  // The observer is copied out and called without a lock, so that it may use the backend, and it
  // runs after the message is already in the record.
  std::function<void(const std::string&, const nlohmann::json&)> observer;
  {
    std::lock_guard lock(m_mutex);
    observer = m_observer;
  }
  if (observer) observer(label, message);
}

// On the main thread the function runs directly, because waiting for the queue from there would
// block the very loop that empties it. From another thread it blocks until the job is done; called
// before run, that means until the loop starts taking jobs.
bool HeadlessBackend::on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return true;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  // The function is captured by reference, which holds because this call does not return before
  // the job has run or been destroyed. The promise is moved into the job so that destroying an
  // unrun job breaks it and wakes the waiter with a future_error.
  if (!post([&fn, done = std::move(done)]() mutable {
        fn();
        done.set_value();
      })) {
    return false;
  }
  try {
    finished.get();
    return true;
  } catch (const std::future_error&) {
    return false;  // the loop ended before it ran the job
  }
}

void HeadlessBackend::user_close(std::string_view label) {
  auto window = find_window(label);
  if (!window) return;
  on_main([window] {
    // The window was looked up on the caller's thread and may have been destroyed before this job
    // runs.
    if (!window->host) return;
    WindowEvent event(WindowEvent::Kind::close_requested);
    window->host->window_event(event);
  });
}

void HeadlessBackend::user_focus(std::string_view label) {
  auto window = find_window(label);
  if (!window) return;
  on_main([this, window] { focus_only(window); });
}

void HeadlessBackend::press_shortcut(const Accelerator& shortcut) {
  // Press and release are sent in one job, so no other queued job can run between them.
  on_main([this, shortcut] {
    m_shortcut->fire(shortcut, ShortcutState::pressed);
    m_shortcut->fire(shortcut, ShortcutState::released);
  });
}

void HeadlessBackend::choose_menu_item(const std::string& id) {
  on_main([this, id] { m_menus->fire(id); });
}

void HeadlessBackend::reopen() {
  on_main([this] {
    bool any_visible = false;
    {
      std::lock_guard lock(m_mutex);
      for (const auto& [label, window] : m_windows) {
        std::lock_guard window_lock(window->mutex);
        // Only the visible flag counts: a minimized window still counts as visible, and the hidden
        // state of the application is not considered.
        any_visible = any_visible || window->record.visible;
      }
    }
    if (m_host) m_host->reopen(any_visible);
  });
}

bool HeadlessBackend::post(std::move_only_function<void()> job) {
  std::unique_lock lock(m_mutex);
  // Jobs are accepted before the loop starts and wait for it. They are also accepted between quit
  // and the end of the loop, but then dropped, so true means queued and not that the job will run.
  if (m_state == LoopState::ended) {
    lock.unlock();
    return false;  // `job` is dropped here, outside the lock
  }
  m_jobs.push_back(std::move(job));
  // The loop and wait_until_ready sleep on the same condition variable, so waking only one waiter
  // could leave the loop asleep with a job waiting.
  m_wake.notify_all();
  return true;
}

// While no loop runs the stored id is the default one, which belongs to no thread, so the answer
// is false for every caller.
bool HeadlessBackend::on_main_thread() const { return m_main_thread.load() == std::this_thread::get_id(); }

// Must come before run, which turns the weak pointer into a strong one a single time and holds
// that only while the loop lasts.
void HeadlessBackend::attach(std::weak_ptr<BackendHost> host) { m_attached = std::move(host); }

int HeadlessBackend::run() {
  {
    std::lock_guard lock(m_mutex);
    // The loop runs once per backend: a second run returns 1 and changes nothing.
    if (m_state != LoopState::not_started) return 1;
    m_state = LoopState::running;
  }
  // Set before loop_started, so that on_main called during the set-up runs directly instead of
  // waiting for a loop that has not begun.
  m_main_thread = std::this_thread::get_id();
  m_host = m_attached.lock();
  if (m_host) m_host->loop_started();
  {
    std::lock_guard lock(m_mutex);
    m_ready = true;
  }
  m_wake.notify_all();
  while (true) {
    std::unique_lock lock(m_mutex);
    m_wake.wait(lock, [&] { return m_quit_code || !m_jobs.empty(); });
    // The quit code is checked before the queue, so jobs still waiting are not run. A quit during
    // loop_started ends the loop before its first job.
    if (m_quit_code) break;
    auto job = std::move(m_jobs.front());
    m_jobs.pop_front();
    // The job runs unlocked because it may itself post, quit or create windows, all of which take
    // this mutex.
    lock.unlock();
    job();
  }
  std::deque<std::move_only_function<void()>> dropped;
  int code = 0;
  {
    std::lock_guard lock(m_mutex);
    m_state = LoopState::ended;
    // The state changes and the queue empties under one lock, so no job can slip in afterwards.
    // The jobs are destroyed later without the lock, since their destructors may run code that
    // needs it, and before the main thread id is cleared, so on_main_thread still holds for them.
    dropped.swap(m_jobs);
    code = *m_quit_code;
  }
  m_wake.notify_all();
  m_host = nullptr;
  dropped.clear();
  m_main_thread = std::thread::id();
  return code;
}

void HeadlessBackend::quit(int code) {
  std::lock_guard lock(m_mutex);
  // The first code wins: quit(3) followed by quit(0) makes run return 3.
  if (!m_quit_code) m_quit_code = code;
  m_wake.notify_all();
}

bool HeadlessBackend::wait_until_ready(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  m_wake.wait_for(lock, timeout, [&] { return m_ready || m_state == LoopState::ended; });
  // Being ready is not enough: when the set-up has already asked to quit, the result is false even
  // though the loop may not have ended yet.
  return m_ready && m_state == LoopState::running && !m_quit_code;
}

velmo::Result<std::unique_ptr<NativeWindow>> HeadlessBackend::create_window(const WindowOptions& options,
                                                                            const std::string& page_url,
                                                                            WindowHost& host) {
  auto window = std::make_shared<HeadlessWindow>();
  window->options = options;
  window->host = &host;
  WindowRecord& record = window->record;
  record.label = options.label;
  record.url = page_url;
  record.title = options.title;
  record.visible = options.visible;
  // The window has no position yet, so the primary monitor supplies the scale for all the sizes
  // below.
  auto primary = m_monitors->primary_monitor();
  double scale = primary ? primary->scale_factor : 1.0;
  record.inner_size = to_physical(options.inner_size, scale);
  record.page_scripts = options.page_scripts;
  if (options.min_inner_size) record.min_inner_size = to_physical(*options.min_inner_size, scale);
  if (primary) {
    const Rect& area = primary->work_area;
    record.position = area.position;
    if (options.centered) {
      // The difference is taken in signed 64 bits, so a window larger than the work area gets a
      // negative offset instead of wrapping: an area 1000 wide gives 100 for a window of 800 and
      // -100 for one of 1200.
      record.position.x += std::int32_t((std::int64_t(area.size.width) - record.inner_size.width) / 2);
      record.position.y += std::int32_t((std::int64_t(area.size.height) - record.inner_size.height) / 2);
    }
  }
  // Saved geometry overrides what was set above. The size is taken only when both sides are
  // positive, and a saved position replaces the centred one.
  if (const auto& saved = options.restore) {
    if (saved->width > 0 && saved->height > 0) {
      record.inner_size = to_physical(LogicalSize{double(saved->width), double(saved->height)}, scale);
    }
    if (saved->has_position) record.position = to_physical(LogicalPosition{double(saved->x), double(saved->y)}, scale);
    record.maximized = saved->maximized;
    record.fullscreen = saved->fullscreen;
  }
  {
    std::lock_guard lock(m_mutex);
    // The check and the insertion share one lock, so two windows cannot both claim a label.
    if (m_windows.contains(options.label)) return velmo::fail(fmt::format("a window labelled {} already exists", options.label));
    m_windows.emplace(options.label, window);
  }
  auto native = std::make_unique<HeadlessNativeWindow>(shared_from_this(), window);
  // This has to follow the insertion, because focus_only walks the map. The host therefore
  // receives its focus event before this function has returned the native window to the caller.
  if (options.visible && options.focused) focus_only(window);
  return std::unique_ptr<NativeWindow>(std::move(native));
}

void HeadlessBackend::hide_application() {
  std::lock_guard lock(m_mutex);
  m_hidden_application = true;
}

Services HeadlessBackend::services() {
  return {m_opener, m_notifier, m_shortcut, m_autostart, m_menus, m_monitors, m_dialogs, m_launch_urls};
}

// --- RunningApp ---

velmo::Result<std::unique_ptr<RunningApp>> RunningApp::start(std::shared_ptr<HeadlessBackend> backend, Builder builder,
                                                             ShellConfig config) {
  auto app = std::move(builder).build(std::move(config));
  if (!app) return velmo::fail(app.error());
  std::unique_ptr<RunningApp> running(new RunningApp(backend, std::move(*app)));
  // The thread uses a plain pointer to the object. That holds because the object is on the heap
  // and does not move, and its destructor joins the thread before the members go.
  running->m_loop = std::thread([self = running.get()] {
    int code = self->m_app.run();
    std::lock_guard lock(self->m_mutex);
    self->m_exit_code = code;
    self->m_ended_cv.notify_all();
  });
  if (backend->wait_until_ready(std::chrono::seconds(30))) return running;
  // Joining first means the loop thread has finished with m_app before the set-up error is read,
  // and leaves the destructor with nothing to stop.
  running->m_loop.join();
  auto error = running->m_app.setup_error();
  return velmo::fail(fmt::format("Failed to setup app: {}", error.value_or("the loop ended")));
}

RunningApp::~RunningApp() {
  if (m_loop.joinable()) stop(0);
}

// Must not be called on the loop's own thread, which cannot join itself. If the loop had already
// ended with 2, stop(5) returns 2, the recorded code.
int RunningApp::stop(int code) {
  handle().exit(code);
  if (m_loop.joinable()) m_loop.join();
  std::lock_guard lock(m_mutex);
  return m_exit_code.value_or(code);
}

std::optional<int> RunningApp::wait_ended(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  if (!m_ended_cv.wait_for(lock, timeout, [&] { return m_exit_code.has_value(); })) return std::nullopt;
  lock.unlock();
  // Joining here means the destructor will not ask for another exit. The code can then be read
  // without the lock, as its only writer has finished.
  if (m_loop.joinable()) m_loop.join();
  return m_exit_code;
}

} // namespace desktop::headless
