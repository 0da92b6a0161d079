// The recording fakes of the desktop services.
#include "desktop/headless/fakes.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace desktop::headless {

// --- Failable ---

void Failable::fail_with(std::string text) {
  // The failure is sticky: every check() returns this text until succeed() clears it or another
  // call replaces it.
  std::lock_guard lock(m_mutex);
  m_failure = std::move(text);
}

void Failable::succeed() {
  std::lock_guard lock(m_mutex);
  m_failure.reset();
}

// Takes no lock itself. The services call it with m_mutex already held, and locking the same mutex
// again here would deadlock.
velmo::Status Failable::check() const {
  if (m_failure) return velmo::fail(*m_failure);
  return {};
}

// --- RecordingOpener ---

velmo::Status RecordingOpener::open_url(std::string_view url) {
  std::lock_guard lock(m_mutex);
  // Recorded before check(), so a call that is told to fail still shows up in calls().
  m_calls.push_back({Call::Kind::url, std::string(url)});
  return check();
}

velmo::Status RecordingOpener::open_path(const std::filesystem::path& path) {
  std::lock_guard lock(m_mutex);
  m_calls.push_back({Call::Kind::path, path.string()});
  return check();
}

velmo::Status RecordingOpener::reveal_path(const std::filesystem::path& path) {
  std::lock_guard lock(m_mutex);
  m_calls.push_back({Call::Kind::reveal, path.string()});
  return check();
}

std::vector<RecordingOpener::Call> RecordingOpener::calls() const {
  // The copy is made under the lock, so a test can walk the result while other threads go on
  // recording.
  std::lock_guard lock(m_mutex);
  return m_calls;
}

// --- RecordingNotifier ---

velmo::Status RecordingNotifier::show(const Notification& notification) {
  std::lock_guard lock(m_mutex);
  // Unlike the opener, this checks first: a notification that failed is not listed in shown().
  TRY(check());
  m_shown.push_back(notification);
  return {};
}

std::vector<Notification> RecordingNotifier::shown() const {
  std::lock_guard lock(m_mutex);
  return m_shown;
}

// --- FakeGlobalShortcut ---

velmo::Status FakeGlobalShortcut::register_shortcut(const Accelerator& shortcut) {
  std::lock_guard lock(m_mutex);
  // The attempt is logged before anything can refuse it. Registering the same shortcut twice
  // leaves two "register" entries in the log but one entry in m_registered.
  m_log.push_back("register " + shortcut.text());
  TRY(check());
  // The order decides which error a caller sees: the general failure first, then the text given
  // for a taken shortcut, then the duplicate.
  if (auto taken = m_taken.find(shortcut.text()); taken != m_taken.end()) return velmo::fail(taken->second);
  if (std::find(m_registered.begin(), m_registered.end(), shortcut) != m_registered.end()) {
    return velmo::fail(fmt::format("{} is already registered", shortcut.text()));
  }
  m_registered.push_back(shortcut);
  return {};
}

velmo::Status FakeGlobalShortcut::unregister_shortcut(const Accelerator& shortcut) {
  std::lock_guard lock(m_mutex);
  m_log.push_back("unregister " + shortcut.text());
  TRY(check());
  // Erasing a shortcut that was not registered removes nothing and still counts as success.
  std::erase(m_registered, shortcut);
  return {};
}

bool FakeGlobalShortcut::is_registered(const Accelerator& shortcut) const {
  std::lock_guard lock(m_mutex);
  return std::find(m_registered.begin(), m_registered.end(), shortcut) != m_registered.end();
}

void FakeGlobalShortcut::set_handler(Handler handler) {
  std::lock_guard lock(m_mutex);
  m_handler = std::move(handler);
}

void FakeGlobalShortcut::set_taken(const Accelerator& shortcut, std::string text) {
  std::lock_guard lock(m_mutex);
  // Keyed by the shortcut's text, and a second call for the same shortcut replaces the message. It
  // affects later registrations only; one that is already registered stays so and can still be
  // fired.
  m_taken[shortcut.text()] = std::move(text);
}

std::vector<std::string> FakeGlobalShortcut::log() const {
  std::lock_guard lock(m_mutex);
  return m_log;
}

// Plays the part of the system reporting a key press. A shortcut that is not registered is ignored
// without an error.
void FakeGlobalShortcut::fire(const Accelerator& shortcut, ShortcutState state) const {
  Handler handler;
  {
    std::lock_guard lock(m_mutex);
    bool registered = std::find(m_registered.begin(), m_registered.end(), shortcut) != m_registered.end();
    if (!registered) return;
    // The handler is copied out and called after the lock is released, so it may itself register
    // or unregister shortcuts without deadlocking on m_mutex.
    handler = m_handler;
  }
  if (handler) handler(shortcut, state);
}

// --- FakeAutostart ---

velmo::Result<bool> FakeAutostart::is_enabled() {
  std::lock_guard lock(m_mutex);
  // A configured failure hides the state from this call; enabled() below reads the same flag
  // without the check, so a test can look at it even while the service fails.
  TRY(check());
  return m_enabled;
}

velmo::Status FakeAutostart::enable() {
  std::lock_guard lock(m_mutex);
  // On failure the flag keeps its former value; the same holds for disable().
  TRY(check());
  m_enabled = true;
  return {};
}

velmo::Status FakeAutostart::disable() {
  std::lock_guard lock(m_mutex);
  TRY(check());
  m_enabled = false;
  return {};
}

bool FakeAutostart::enabled() const {
  std::lock_guard lock(m_mutex);
  return m_enabled;
}

// --- FakeMonitors ---

FakeMonitors::FakeMonitors() {
  // The work area leaves out the top 32 rows of the frame, so its height is 1080 - 32 = 1048. The
  // two rectangles differ so that mixing them up gives a visible difference.
  Monitor monitor{.name = "HEADLESS-1",
                  .frame = {{0, 0}, {1920, 1080}},
                  .work_area = {{0, 32}, {1920, 1048}},
                  .scale_factor = 1.0};
  m_monitors.push_back(monitor);
  m_primary = 0;
}

velmo::Result<std::vector<Monitor>> FakeMonitors::available() {
  std::lock_guard lock(m_mutex);
  TRY(check());
  return m_monitors;
}

velmo::Result<std::optional<Monitor>> FakeMonitors::primary() {
  std::lock_guard lock(m_mutex);
  TRY(check());
  // The index is stored unchecked by set_monitors(), so it is tested here. With one monitor and a
  // primary of 1, 1 >= 1 holds and the answer is no primary monitor, not an error.
  if (!m_primary || *m_primary >= m_monitors.size()) return std::nullopt;
  return m_monitors[*m_primary];
}

velmo::Result<std::optional<Monitor>> FakeMonitors::at_point(PhysicalPosition point) {
  {
    // The lock covers only the failure check and ends with this block, because monitor_at() locks
    // m_mutex itself and the mutex must not be taken twice by one thread.
    std::lock_guard lock(m_mutex);
    TRY(check());
  }
  return monitor_at(point.x, point.y);
}

velmo::Result<PhysicalPosition> FakeMonitors::cursor_position() {
  std::lock_guard lock(m_mutex);
  TRY(check());
  return m_cursor;
}

void FakeMonitors::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary) {
  std::lock_guard lock(m_mutex);
  // Replaces the whole list together with the primary index under one lock, so no reader pairs the
  // new list with the old index.
  m_monitors = std::move(monitors);
  m_primary = primary;
}

void FakeMonitors::set_cursor(PhysicalPosition position) {
  std::lock_guard lock(m_mutex);
  m_cursor = position;
}

// Searches in list order, so the first monitor wins where frames overlap. It skips check() and
// therefore answers even while a failure is set.
std::optional<Monitor> FakeMonitors::monitor_at(double x, double y) const {
  std::lock_guard lock(m_mutex);
  for (const auto& monitor : m_monitors) {
    if (monitor.frame.contains(x, y)) return monitor;
  }
  return std::nullopt;
}

std::optional<Monitor> FakeMonitors::primary_monitor() const {
  std::lock_guard lock(m_mutex);
  // Same bounds rule as primary(), but without the failure check.
  if (!m_primary || *m_primary >= m_monitors.size()) return std::nullopt;
  return m_monitors[*m_primary];
}

// --- FakeFileDialogs ---

void FakeFileDialogs::push_files(std::vector<std::filesystem::path> files) {
  std::lock_guard lock(m_mutex);
  // Answers form a queue: each successful pick_files() takes the oldest one, so they have to be
  // pushed in the order the dialogs will be opened.
  m_files.push_back(std::move(files));
}

void FakeFileDialogs::push_path(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(m_mutex);
  // Folder and save dialogs share this queue. After pushing "/a" and then "/b", a save_file() gets
  // "/a" and the pick_folder() after it gets "/b". Pushing nullopt gives the same answer as an
  // empty queue but uses up one turn.
  m_paths.push_back(std::move(path));
}

std::vector<FakeFileDialogs::Request> FakeFileDialogs::requests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

velmo::Result<std::vector<std::filesystem::path>> FakeFileDialogs::pick_files(const OpenFilesDialog& dialog) {
  std::lock_guard lock(m_mutex);
  // The request is recorded even if the dialog then fails. A failure returns before the queue is
  // touched, so the prepared answer is kept for the next call.
  m_requests.emplace_back(dialog);
  TRY(check());
  // With no answer prepared, the dialog yields an empty list rather than an error.
  if (m_files.empty()) return std::vector<std::filesystem::path>{};
  auto files = std::move(m_files.front());
  m_files.erase(m_files.begin());
  return files;
}

velmo::Result<std::optional<std::filesystem::path>> FakeFileDialogs::pick_folder(const FolderDialog& dialog) {
  std::lock_guard lock(m_mutex);
  m_requests.emplace_back(dialog);
  TRY(check());
  if (m_paths.empty()) return std::nullopt;
  auto path = std::move(m_paths.front());
  m_paths.erase(m_paths.begin());
  return path;
}

velmo::Result<std::optional<std::filesystem::path>> FakeFileDialogs::save_file(const SaveDialog& dialog) {
  std::lock_guard lock(m_mutex);
  m_requests.emplace_back(dialog);
  TRY(check());
  if (m_paths.empty()) return std::nullopt;
  auto path = std::move(m_paths.front());
  m_paths.erase(m_paths.begin());
  return path;
}

// --- FakeLaunchUrls ---

void FakeLaunchUrls::set(std::vector<std::string> urls) {
  std::lock_guard lock(m_mutex);
  m_urls = std::move(urls);
}

velmo::Result<std::vector<std::string>> FakeLaunchUrls::current() {
  std::lock_guard lock(m_mutex);
  TRY(check());
  // Reading does not use the addresses up; repeated calls give the same list until set() replaces
  // it.
  return m_urls;
}

// --- RecordingMenus ---

velmo::Status RecordingMenus::Rejections::check(const std::optional<Accelerator>& accelerator) {
  // Rejections has a mutex of its own because menu items check against it directly, without going
  // through the menus object or its lock. No accelerator at all is always accepted.
  std::lock_guard lock(mutex);
  if (!accelerator) return {};
  if (std::find(accelerators.begin(), accelerators.end(), *accelerator) == accelerators.end()) return {};
  return velmo::fail(fmt::format("the accelerator {} cannot be used", accelerator->text()));
}

namespace {

// Keeps an item's state in memory, with no widget behind it. The id and the check-item flag are
// const and read without the lock; the other values can change and are guarded by the item's own
// mutex. The shared Rejections stays valid for an item that outlives the menus object.
class HeadlessMenuItem : public MenuItemImpl {
 public:
  HeadlessMenuItem(std::shared_ptr<RecordingMenus::Rejections> rejections, std::string id, std::string text, bool is_check,
                   bool checked, std::optional<Accelerator> accelerator)
      : m_rejections(std::move(rejections)), m_id(std::move(id)), m_text(std::move(text)), m_is_check(is_check),
        m_checked(checked), m_accelerator(std::move(accelerator)) {}

  const std::string& id() const override { return m_id; }
  std::string text() const override {
    std::lock_guard lock(m_mutex);
    return m_text;
  }
  velmo::Status set_text(std::string text) override {
    std::lock_guard lock(m_mutex);
    m_text = std::move(text);
    return {};
  }
  bool is_check() const override { return m_is_check; }
  bool checked() const override {
    std::lock_guard lock(m_mutex);
    return m_checked;
  }
  velmo::Status set_checked(bool checked) override {
    // Refused before anything changes, so a command item keeps the value it was built with.
    if (!m_is_check) return velmo::fail(fmt::format("menu item {} has no check mark", m_id));
    std::lock_guard lock(m_mutex);
    m_checked = checked;
    return {};
  }
  std::optional<Accelerator> accelerator() const override {
    std::lock_guard lock(m_mutex);
    return m_accelerator;
  }
  velmo::Status set_accelerator(std::optional<Accelerator> accelerator) override {
    // Checked before the item's lock is taken and before the assignment, so a rejected accelerator
    // leaves the former one in place.
    TRY(m_rejections->check(accelerator));
    std::lock_guard lock(m_mutex);
    m_accelerator = std::move(accelerator);
    return {};
  }
  bool enabled() const override {
    std::lock_guard lock(m_mutex);
    return m_enabled;
  }
  velmo::Status set_enabled(bool enabled) override {
    std::lock_guard lock(m_mutex);
    m_enabled = enabled;
    return {};
  }

 private:
  std::shared_ptr<RecordingMenus::Rejections> m_rejections;
  const std::string m_id;
  mutable std::mutex m_mutex;
  std::string m_text;
  const bool m_is_check;
  bool m_checked;
  std::optional<Accelerator> m_accelerator;
  bool m_enabled = true;
};

bool is_png(const std::vector<std::uint8_t>& bytes) {
  static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The length test comes first because std::equal reads as many bytes as the signature has. The
  // comparison is strict: eight matching bytes alone are refused, and at least one more must
  // follow. The rest of the image is not examined.
  return bytes.size() > sizeof signature && std::equal(std::begin(signature), std::end(signature), bytes.begin());
}

} // namespace

velmo::Result<MenuItem> RecordingMenus::command_item(std::string id, std::string label,
                                                     std::optional<Accelerator> accelerator) {
  std::lock_guard lock(m_mutex);
  TRY(check());
  // Takes the Rejections mutex while m_mutex is held. reject_accelerator() takes only the former,
  // so the two locks are not acquired in opposite orders.
  TRY(m_rejections->check(accelerator));
  MenuItem item(std::make_shared<HeadlessMenuItem>(m_rejections, std::move(id), std::move(label), false, false,
                                                   std::move(accelerator)));
  m_items.push_back(item);
  return item;
}

velmo::Result<MenuItem> RecordingMenus::check_item(std::string id, std::string label, bool checked) {
  std::lock_guard lock(m_mutex);
  TRY(check());
  // A check item starts without an accelerator, so there is nothing to test against the rejections
  // here; one set later goes through the check in set_accelerator().
  MenuItem item(std::make_shared<HeadlessMenuItem>(m_rejections, std::move(id), std::move(label), true, checked, std::nullopt));
  m_items.push_back(item);
  return item;
}

velmo::Status RecordingMenus::set_app_menu(std::vector<Submenu> menu) {
  std::lock_guard lock(m_mutex);
  TRY(check());
  m_app_menu = std::move(menu);
  return {};
}

velmo::Status RecordingMenus::set_tray(TrayOptions tray) {
  std::lock_guard lock(m_mutex);
  TRY(check());
  // A refused icon returns before the assignment, so tray() still reports the options accepted
  // before.
  if (!is_png(tray.icon_png)) return velmo::fail("the menu-bar icon is not a PNG image");
  m_tray = std::move(tray);
  return {};
}

void RecordingMenus::set_handler(Handler handler) {
  std::lock_guard lock(m_mutex);
  m_handler = std::move(handler);
}

void RecordingMenus::reject_accelerator(const Accelerator& accelerator) {
  std::lock_guard lock(m_rejections->mutex);
  // Items share this list, so the rejection also applies to later set_accelerator() calls on items
  // that already exist. An accelerator already in place is not removed.
  m_rejections->accelerators.push_back(accelerator);
}

std::optional<std::vector<Submenu>> RecordingMenus::app_menu() const {
  std::lock_guard lock(m_mutex);
  return m_app_menu;
}

std::optional<TrayOptions> RecordingMenus::tray() const {
  std::lock_guard lock(m_mutex);
  return m_tray;
}

// Ids are not required to be unique when items are created, so all matches are returned in order
// of creation. An unknown id gives an empty list.
std::vector<MenuItem> RecordingMenus::items(std::string_view id) const {
  std::lock_guard lock(m_mutex);
  std::vector<MenuItem> out;
  for (const auto& item : m_items) {
    if (item.id() == id) out.push_back(item);
  }
  return out;
}

// Passes the id on as it is, without checking that an item has it or is enabled. The handler runs
// after the lock is released, so it may call back into the menus; with no handler set, nothing
// happens.
void RecordingMenus::fire(const std::string& id) const {
  Handler handler;
  {
    std::lock_guard lock(m_mutex);
    handler = m_handler;
  }
  if (handler) handler(id);
}

} // namespace desktop::headless
