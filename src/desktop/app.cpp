// The builder, the built application and the application handle.
#include "desktop/app.hpp"

#include "desktop/app_core.hpp"
#include "desktop/page_protocol.hpp"

#include <fmt/format.h>

namespace desktop {

// --- Builder ---

Builder::Builder(std::shared_ptr<Backend> backend) : m_core(std::make_shared<detail::AppCore>(std::move(backend))) {}
// A moved-from builder has no core left, and the other members use the core without a check, so it
// may only be assigned to or destroyed.
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

// Stops the process when the type is taken, whereas AppHandle::insert_state reports the same case
// as false and lets the caller decide.
void Builder::insert_state(std::type_index type, std::shared_ptr<void> value) {
  if (!m_core->registry.insert(type, std::move(value))) {
    detail::programming_error(fmt::format("state of type {} registered twice before the application was built",
                                          detail::type_name(type.name())));
  }
}

// Setting a handler again replaces the earlier one; only add-ons accumulate.
Builder& Builder::invoke_handler(InvokeHandler handler) {
  m_core->invoke_handler = std::move(handler);
  return *this;
}

Builder& Builder::call_guard(CallGuard guard) {
  m_core->call_guard = std::move(guard);
  return *this;
}

Builder& Builder::setup(SetupHandler handler) {
  m_core->setup_handler = std::move(handler);
  return *this;
}

Builder& Builder::on_menu_event(MenuHandler handler) {
  m_core->menu_handler = std::move(handler);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  m_core->window_handler = std::move(handler);
  return *this;
}

Builder& Builder::on_run_event(RunEventHandler handler) {
  m_core->run_handler = std::move(handler);
  return *this;
}

// The position in this list fixes the order of initialisation, of run events and of window
// adjustment.
Builder& Builder::addon(std::unique_ptr<Addon> addon) {
  m_core->addons.push_back(std::move(addon));
  return *this;
}

Services& Builder::services() { return m_core->services; }

// Takes the core out of the builder, so the builder is spent even when an add-on fails.
velmo::Result<App> Builder::build(ShellConfig config) && {
  auto core = std::move(m_core);
  // Stored before the back end is attached, because the back end can read it through
  // BackendHost::config().
  core->shell_config = std::move(config);
  // The core owns the back end, so the way back is weak; a shared pointer here would keep both
  // alive for good.
  core->backend->attach(std::weak_ptr<BackendHost>(core));
  if (core->services.menus) {
    // The menu service is held by the core too, hence the weak capture. A menu event that comes
    // after the core is gone does nothing.
    core->services.menus->set_handler([weak = std::weak_ptr(core)](const std::string& id) {
      if (auto app = weak.lock()) app->menu_event(id);
    });
  }
  AppHandle handle = core->handle();
  // Handlers, services and configuration are in place by now, so an add-on may use the handle at
  // once. After the first failure the remaining add-ons are not initialised.
  for (const auto& addon : core->addons) {
    auto ready = addon->initialize(handle);
    if (!ready) return velmo::fail(fmt::format("{}: {}", addon->name(), ready.error()));
  }
  return App(std::move(core));
}

// --- App ---

int App::run() { return m_core->backend->run(); }

std::optional<std::string> App::setup_error() const { return m_core->setup_error(); }

std::optional<RestartRequest> App::restart_request() const { return m_core->restart_request(); }

// --- AppHandle ---

std::shared_ptr<void> AppHandle::find_state(std::type_index type) const { return m_core->registry.find(type); }

// False when the type is registered already: the earlier object stays and the new one is dropped.
bool AppHandle::insert_state(std::type_index type, std::shared_ptr<void> value) const {
  return m_core->registry.insert(type, std::move(value));
}

void detail::missing_state(const std::type_info& type) {
  detail::programming_error(fmt::format("state of type {} was never registered", detail::type_name(type.name())));
}

std::vector<std::type_index> AppHandle::registration_order() const { return m_core->registry.order(); }

// Passes both the text for the pages and the value for the listeners, so the payload is not parsed
// again.
velmo::Status AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
  return m_core->emit(event, protocol::json_text(payload), &payload, true);
}

// Without a value, the core parses the text only if a listener waits for this event.
velmo::Status AppHandle::emit_text(std::string_view event, std::string payload_json) const {
  return m_core->emit(event, std::move(payload_json), nullptr, true);
}

// The main window is only a condition: when it exists, every window and listener gets the event.
// Without it the call succeeds, sends nothing and does not check the event name.
velmo::Status AppHandle::emit_through_main(std::string_view event, const nlohmann::json& payload) const {
  if (!m_core->find_window(main_window_label)) return {};
  return emit(event, payload);
}

// Reaches the one window's page; listeners registered with listen() are not called.
velmo::Status AppHandle::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) const {
  return m_core->emit_to(label, event, payload);
}

ListenerId AppHandle::listen(std::string event, std::function<void(const nlohmann::json&)> handler) const {
  return m_core->listen(std::move(event), std::move(handler));
}

void AppHandle::unlisten(ListenerId id) const { m_core->unlisten(id); }

std::optional<Window> AppHandle::window(std::string_view label) const {
  auto slot = m_core->find_window(label);
  if (!slot) return std::nullopt;
  return detail::AppCore::window_of(m_core, std::move(slot));
}

// A snapshot: a window in it may close before the caller uses it.
std::vector<Window> AppHandle::windows() const {
  std::vector<Window> out;
  for (auto& slot : m_core->all_windows()) out.push_back(detail::AppCore::window_of(m_core, std::move(slot)));
  return out;
}

velmo::Result<Window> AppHandle::create_window(WindowOptions options) const {
  return m_core->create_window(std::move(options));
}

// Whether the loop accepted the job is not reported; run_sync tells its caller.
void AppHandle::run_on_main(std::move_only_function<void()> job) const { (void)m_core->backend->post(std::move(job)); }

bool AppHandle::run_sync(std::function<void()> fn) const { return m_core->run_sync(std::move(fn)); }

bool AppHandle::on_main_thread() const { return m_core->backend->on_main_thread(); }

// Only posts the request, so it returns before the exit event has been handled.
void AppHandle::exit(int code) const { m_core->request_exit(code); }

void AppHandle::restart(RestartRequest request) const { m_core->request_restart(std::move(request)); }

std::optional<RestartRequest> AppHandle::restart_request() const { return m_core->restart_request(); }

// The job holds its own reference to the core, which therefore lives until the job has run or been
// dropped.
void AppHandle::hide_application() const {
  run_on_main([core = m_core] { core->backend->hide_application(); });
}

const Services& AppHandle::services() const { return m_core->services; }

const ShellConfig& AppHandle::config() const { return m_core->shell_config; }

WeakAppHandle AppHandle::downgrade() const { return WeakAppHandle(m_core); }

// None once the last strong reference is gone; otherwise the returned handle keeps the application
// alive.
std::optional<AppHandle> WeakAppHandle::upgrade() const {
  auto core = m_core.lock();
  if (!core) return std::nullopt;
  return AppHandle(std::move(core));
}

} // namespace desktop
