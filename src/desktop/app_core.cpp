// The shell's inside: state registry, windows, delivery to pages, events, calls from pages and
// run events.
#include "desktop/app_core.hpp"

#include "common/freed_memory.hpp"
#include "common/read_json.hpp"
#include "desktop/answer.hpp"
#include "desktop/page_protocol.hpp"
#include "desktop/schemes.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>

namespace desktop::detail {

// Compares single bytes with ASCII ranges: "chat:new-1" passes, while "a b", "a.b" and any
// non-ASCII letter fail.
bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

velmo::Status check_event_name(std::string_view name) {
  if (is_valid_event_name(name)) return {};
  return velmo::fail(fmt::format("invalid event name \"{}\": only letters, digits and - / : _ are allowed", name));
}

// The channels of one call, bound to the page that made the call.
class PageChannels : public PageChannelSink {
 public:
  // The generation is the page's number at the time of the call. After a reload the numbers
  // differ, and these channels stay shut for the new page.
  PageChannels(std::weak_ptr<AppCore> core, std::shared_ptr<WindowSlot> slot, std::uint64_t generation)
      : m_core(std::move(core)), m_slot(std::move(slot)), m_generation(generation) {}

  // True means the message was queued, not that it arrived: push checks the window and the page
  // again on the main thread.
  bool send_text(const std::string& channel_id, std::string message_json) override {
    auto core = m_core.lock();
    if (!core || !m_slot->open || m_slot->generation != m_generation) return false;
    core->push(m_slot, m_generation, protocol::channel_message(channel_id, message_json));
    return true;
  }

  // The envelope goes out exactly as given; the channel id and the two sizes are not used by this
  // sink.
  bool send_envelope(const std::string&, std::string envelope, std::size_t, std::size_t) override {
    auto core = m_core.lock();
    if (!core || !m_slot->open || m_slot->generation != m_generation) return false;
    core->push(m_slot, m_generation, std::move(envelope));
    return true;
  }

 private:
  // Weak, so a channel kept by a long-running command does not hold the application alive.
  std::weak_ptr<AppCore> m_core;
  std::shared_ptr<WindowSlot> m_slot;
  std::uint64_t m_generation;
};

} // namespace

void programming_error(std::string_view message) {
  // The view need not end in a null character, so its length is passed along.
  std::fprintf(stderr, "programming error: %.*s\n", int(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

// Falls back to the mangled name when demangling fails.
std::string type_name(const char* mangled) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  // The demangler allocates with malloc, so its buffer is released with free, after the name was
  // copied; a null pointer is allowed here.
  std::free(demangled);
  return name;
}

// --- StateRegistry ---

bool StateRegistry::insert(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(m_mutex);
  auto [where, inserted] = m_objects.try_emplace(type, std::move(value));
  // Only a first registration is noted, so each type stands once in the order, in step with the
  // map.
  if (inserted) m_order.push_back(type);
  return inserted;
}

// Hands out a shared reference taken under the lock, so the object stays valid after the lock is
// released.
std::shared_ptr<void> StateRegistry::find(std::type_index type) const {
  std::lock_guard lock(m_mutex);
  auto found = m_objects.find(type);
  return found == m_objects.end() ? nullptr : found->second;
}

std::vector<std::type_index> StateRegistry::order() const {
  std::lock_guard lock(m_mutex);
  return m_order;
}

// --- WindowSlot ---

std::string WindowSlot::url() const {
  std::lock_guard lock(m_url_mutex);
  return m_url;
}

void WindowSlot::set_url(std::string url) {
  std::lock_guard lock(m_url_mutex);
  m_url = std::move(url);
}

// shared_from_this needs the slot to be owned by a shared pointer, as create_window makes it. The
// message is dropped when the core is gone.
void WindowSlot::page_message(std::string text, ReplyId reply, std::string page_url) {
  if (auto app = core.lock()) app->handle_page_message(shared_from_this(), std::move(text), reply, std::move(page_url));
}

void WindowSlot::page_loaded(std::string url) {
  set_url(std::move(url));
  // Cuts off what was bound to the previous page: an answer queued for generation 1 is discarded
  // once this makes it 2.
  ++generation;
}

void WindowSlot::window_event(WindowEvent& event) {
  if (auto app = core.lock()) app->window_event(shared_from_this(), event);
}

// --- AppCore ---

AppCore::AppCore(std::shared_ptr<Backend> backend_in) : backend(std::move(backend_in)), services(backend->services()) {}

} // namespace desktop::detail

namespace desktop {

// Must not be called on the main thread, which would then wait for a job only it can run; run_sync
// makes that distinction. The job may refer to fn directly because the caller stays here until the
// job has run or been dropped.
bool post_and_wait(Backend& backend, const std::function<void()>& fn) {
  struct Latch {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool ran = false;
  };
  // Signals the waiter also when the loop drops the job without running it.
  struct Finish {
    std::shared_ptr<Latch> latch;
    ~Finish() {
      // A moved-from Finish has no latch and must not signal, or the waiter would wake while the
      // job is still queued.
      if (!latch) return;
      std::lock_guard lock(latch->mutex);
      latch->done = true;
      latch->cv.notify_all();
    }
    Finish(std::shared_ptr<Latch> l) : latch(std::move(l)) {}
    Finish(Finish&& other) noexcept : latch(std::move(other.latch)) {}
  };
  auto latch = std::make_shared<Latch>();
  bool posted = backend.post([finish = Finish(latch), &fn]() mutable {
    // Runs without the latch's lock; only the flags are set under it. If the job is dropped
    // instead, Finish sets done but ran stays false.
    fn();
    std::lock_guard lock(finish.latch->mutex);
    finish.latch->ran = true;
    finish.latch->done = true;
    finish.latch->cv.notify_all();
  });
  // The loop refused the job, so fn will not run and there is nothing to wait for.
  if (!posted) return false;
  std::unique_lock lock(latch->mutex);
  // The condition covers both a job that finished before the wait began and a spurious wake-up.
  latch->cv.wait(lock, [&] { return latch->done; });
  return latch->ran;
}

} // namespace desktop

namespace desktop::detail {

// On the main thread fn runs directly, since waiting there for a posted job would block the loop
// that has to run it.
bool AppCore::run_sync(std::function<void()> fn) {
  if (backend->on_main_thread()) {
    fn();
    return true;
  }
  return post_and_wait(*backend, fn);
}

// The whole creation runs as one main-thread job, as native windows belong to that thread. The
// local variables are captured by reference, which holds because the caller waits.
velmo::Result<Window> AppCore::create_window(WindowOptions options) {
  auto made = handle().run_on_main_sync([&]() -> velmo::Result<Window> {
    if (find_window(options.label)) return velmo::fail(fmt::format("a window labelled {} already exists", options.label));
    // Add-ons change the options before the address and the native window are made from them.
    for (const auto& addon : addons) addon->adjust_window(options);
    auto slot = std::make_shared<WindowSlot>();
    slot->core = weak_from_this();
    slot->label = options.label;
    slot->set_url(interface_page_url(options.page));
    // The slot is the native window's host and must exist first. On failure it was never entered
    // in the map, so the label stays free.
    auto native = backend->create_window(options, slot->url(), *slot);
    if (!native) return velmo::fail(native.error());
    slot->native = std::move(*native);
    {
      // The lock covers only the map, not the back end's work or the add-ons, which may look up
      // windows themselves.
      std::lock_guard lock(m_mutex);
      m_windows[slot->label] = slot;
    }
    return window_of(shared_from_this(), slot);
  });
  if (!made) return velmo::fail("the application has ended");
  return std::move(*made);
}

std::shared_ptr<WindowSlot> AppCore::find_window(std::string_view label) const {
  std::lock_guard lock(m_mutex);
  auto found = m_windows.find(label);
  return found == m_windows.end() ? nullptr : found->second;
}

// Copies the list so that callers can go through it without holding the lock; the order is that of
// the labels.
std::vector<std::shared_ptr<WindowSlot>> AppCore::all_windows() const {
  std::lock_guard lock(m_mutex);
  std::vector<std::shared_ptr<WindowSlot>> out;
  for (const auto& [label, slot] : m_windows) out.push_back(slot);
  return out;
}

void AppCore::forget_window(const std::shared_ptr<WindowSlot>& slot) {
  // Cleared first, so that pushes and answers already queued are dropped when their turn comes.
  slot->open = false;
  {
    std::lock_guard lock(m_mutex);
    auto found = m_windows.find(slot->label);
    // Compares the slot as well as the label, so a different window registered under the same
    // label is not removed.
    if (found != m_windows.end() && found->second == slot) m_windows.erase(found);
  }
  // The back end may be inside the native window's own code now; let it go later.
  backend->post([slot] { slot->native.reset(); });
}

// The checks stand inside the job because the window may close or reload between posting and
// running. Without a generation the text goes to whichever page is loaded by then.
void AppCore::push(const std::shared_ptr<WindowSlot>& slot, std::optional<std::uint64_t> generation, std::string text) {
  backend->post([slot, generation, text = std::move(text)]() mutable {
    if (!slot->open || !slot->native) return;
    if (generation && slot->generation != *generation) return;
    slot->native->push(std::move(text));
  });
}

void AppCore::answer(const std::shared_ptr<WindowSlot>& slot, std::uint64_t generation, ReplyId reply, std::string text) {
  backend->post([slot, generation, reply, text = std::move(text)]() mutable {
    // Taken before the move, after which the text no longer tells its size.
    const std::size_t size = text.size();
    if (slot->open && slot->native && slot->generation == generation) slot->native->answer(reply, std::move(text));
    // Frees the buffer also when the answer was not delivered, so that the memory is free before
    // it is given back.
    text = std::string();
    // A large answer (an opened chat) leaves nothing behind once the page has its copy.
    velmo::give_back_freed_memory(size);
  });
}

// Pages get the event through posted jobs, while listeners run on the calling thread before this
// returns. An invalid name fails before anything is sent.
velmo::Status AppCore::emit(std::string_view event, std::string payload_json, const nlohmann::json* payload,
                            bool to_listeners) {
  TRY(check_event_name(event));
  std::vector<std::function<void(const nlohmann::json&)>> handlers;
  if (to_listeners) {
    // Handlers are copied and called later without the lock, so a handler may itself call listen,
    // unlisten or emit. One removed in the meantime can still be called for this event.
    std::lock_guard lock(m_mutex);
    for (const auto& [id, listener] : m_listeners) {
      if (listener.first == event) handlers.push_back(listener.second);
    }
  }
  // Listeners get the value; a text-only payload is read once for all of them. A producer may
  // pass on text it did not make, so it is read within the bounds of outside JSON; text that
  // breaks them reaches the listeners as a discarded value, like text that is not JSON.
  nlohmann::json read;
  if (!handlers.empty() && !payload) {
    // The limit equals the text's own length, so size alone does not make the reading fail.
    auto parsed = velmo::read_json(payload_json, {.max_bytes = payload_json.size()});
    read = parsed ? std::move(parsed->value) : nlohmann::json(nlohmann::json::value_t::discarded);
    payload = &read;
  }
  auto windows = all_windows();
  std::string text = protocol::event_message(event, payload_json);
  for (std::size_t i = 0; i < windows.size(); ++i) {
    // The last window takes the text itself: three windows cost two copies and one move.
    push(windows[i], std::nullopt, i + 1 == windows.size() ? std::move(text) : text);
  }
  // The payload is set whenever there is a handler, by the caller or by the reading above.
  // Handlers run in order of registration, as their ids ascend.
  for (const auto& handler : handlers) handler(*payload);
  return {};
}

// An unknown label counts as success, but an invalid event name fails whether or not the window
// exists.
velmo::Status AppCore::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  TRY(check_event_name(event));
  if (auto slot = find_window(label)) {
    push(slot, std::nullopt, protocol::event_message(event, protocol::json_text(payload)));
  }
  return {};
}

// Ids start at 1 and are not reused after unlisten, so an old id cannot remove a newer listener.
ListenerId AppCore::listen(std::string event, std::function<void(const nlohmann::json&)> handler) {
  std::lock_guard lock(m_mutex);
  ListenerId id = m_next_listener++;
  m_listeners.emplace(id, std::make_pair(std::move(event), std::move(handler)));
  return id;
}

void AppCore::unlisten(ListenerId id) {
  std::lock_guard lock(m_mutex);
  m_listeners.erase(id);
}

void AppCore::handle_page_message(const std::shared_ptr<WindowSlot>& slot, std::string text, ReplyId reply,
                                  std::string page_url) {
  // Read once, so that the answer and the channels belong to the same page even if it reloads
  // while the command runs.
  std::uint64_t generation = slot->generation;
  auto parsed = protocol::parse_call(text);
  if (!parsed) {
    // A message that names no call gets an empty answer: nobody waits for it.
    const auto& id = parsed.error().id;
    answer(slot, generation, reply, id ? protocol::answer_message(*id, {false, parsed.error().text}) : std::string());
    return;
  }
  std::uint64_t id = parsed->id;
  Resolver resolver(
      [core = weak_from_this(), slot, generation, reply, id](Answer answer) {
        // A command may answer long after this method has returned, so the core is looked up
        // again; the answer is dropped if it has ended.
        auto app = core.lock();
        if (!app) return;
        std::string text = protocol::answer_message(id, answer);
        // The value's tree goes before its text does: the two are never held longer than needed.
        answer = Answer();
        app->answer(slot, generation, reply, std::move(text));
      },
      parsed->command);
  // The resolver above got the command's name before it is moved out here; that order must stay.
  Invoke call{
      .command = std::move(parsed->command),
      .payload = std::move(parsed->payload),
      .window_label = slot->label,
      .webview_label = slot->label,
      .page_url = std::move(page_url),
      .resolver = std::move(resolver),
      .app = handle(),
      .channels = std::make_shared<PageChannels>(weak_from_this(), slot, generation),
  };
  // Stands before both kinds of command, so a refused call reaches neither the shell's own
  // commands nor the application's handler.
  if (call_guard) {
    auto allowed = call_guard(call);
    if (!allowed) {
      call.resolver.reject(allowed.error());
      return;
    }
  }
  // The prefix is reserved: an unknown "plugin:" command is rejected here and not offered to the
  // application's handler.
  if (call.command.starts_with("plugin:")) {
    if (!run_plugin_command(*this, call)) call.resolver.reject(fmt::format("command {} not found", call.command));
    return;
  }
  // A handler that returns false has left the call untouched, so its resolver and name are still
  // usable below.
  if (invoke_handler && invoke_handler(call)) return;
  call.resolver.reject(fmt::format("command {} not found", call.command));
}

void AppCore::window_event(const std::shared_ptr<WindowSlot>& slot, WindowEvent& event) {
  // The application's handler goes first, since it may prevent the close that is decided below.
  if (window_handler) window_handler(window_of(shared_from_this(), slot), event);
  switch (event.kind) {
    case WindowEvent::Kind::close_requested:
      // The slot stays registered here; it is forgotten on the destroyed event.
      if (!event.close_prevented() && slot->native) slot->native->destroy();
      break;
    case WindowEvent::Kind::destroyed:
      forget_window(slot);
      break;
    case WindowEvent::Kind::focus_changed:
      break;
  }
}

void AppCore::menu_event(const std::string& id) {
  if (menu_handler) menu_handler(handle(), id);
}

// Posting keeps m_exiting on the main thread without a lock. The first request to run wins: after
// exit(0), a later exit(3) changes nothing.
void AppCore::request_exit(int code) {
  backend->post([self = shared_from_this(), code] {
    if (self->m_exiting) return;
    self->m_exiting = true;
    // Add-ons and the application see the exit event before the loop is told to quit.
    self->run_event({.kind = RunEvent::Kind::exit, .exit_code = code});
    self->backend->quit(code);
  });
}

void AppCore::run_event(const RunEvent& event) {
  AppHandle app = handle();
  for (const auto& addon : addons) addon->on_run_event(app, event);
  if (run_handler) run_handler(app, event);
}

void AppCore::loop_started() {
  if (!setup_handler) return;
  auto done = setup_handler(handle());
  if (done) return;
  std::fprintf(stderr, "Failed to setup app: %s\n", done.error().c_str());
  std::fflush(stderr);
  {
    // The main thread writes this, but setup_error() may be called from another one.
    std::lock_guard lock(m_mutex);
    m_setup_error = done.error();
  }
  // Makes later exit requests do nothing, including one posted during set-up, so the code stays 1
  // and no exit event is sent.
  m_exiting = true;
  backend->quit(1);
}

void AppCore::reopen(bool has_visible_windows) {
  run_event({.kind = RunEvent::Kind::reopen, .has_visible_windows = has_visible_windows});
}

void AppCore::request_restart(RestartRequest request) {
  {
    std::lock_guard lock(m_mutex);
    // The first request is kept. It is stored before the exit is posted, so restart_request()
    // already has it when the exit event is handled.
    if (!m_restart) m_restart = std::move(request);
  }
  request_exit(0);
}

std::optional<RestartRequest> AppCore::restart_request() const {
  std::lock_guard lock(m_mutex);
  return m_restart;
}

std::optional<std::string> AppCore::setup_error() const {
  std::lock_guard lock(m_mutex);
  return m_setup_error;
}

} // namespace desktop::detail
