// The self-update's tasks and operations.
#include "updates/updates.hpp"

#include "datadir/data_dir.hpp"
#include "desktop/app.hpp"
#include "desktop/app_handle.hpp"
#include "runtime/task.hpp"
#include "runtime/wait.hpp"
#include "shell/activity.hpp"
#include "shell/notifications.hpp"
#include "shell/shell_state.hpp"
#include "storage/storage.hpp"
#include "updates/idle.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>

namespace velmo {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Shared by the check and the installation, which both report a missing platform::Updater with it.
constexpr std::string_view kNoUpdater = "обновления в этой сборке не настроены";

// The line feed is joined on first so that the whole line goes out in one write.
void report(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string install_text(const std::string& version) { return fmt::format("Обновить до {} и перезапустить", version); }

// Missing notes become a JSON null, so the key is present in the status either way.
json notes_value(const std::optional<std::string>& notes) { return notes ? json(*notes) : json(nullptr); }

json found_status(std::string_view state, const platform::Update& update) {
  return {{"state", state}, {"version", update.version}, {"notes", notes_value(update.notes)}};
}

json installing_status(const std::string& version) { return {{"state", "installing"}, {"version", version}}; }

json error_status(const std::string& version, const std::string& error) {
  return {{"state", "error"}, {"version", version}, {"error", error}};
}

// `total` is null while the size of the download is unknown.
json downloading_status(const std::string& version, std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  return {{"state", "downloading"},
          {"version", version},
          {"downloaded", downloaded},
          {"total", total ? json(*total) : json(nullptr)}};
}

// The copy lets callers go through a long download or installation without holding the lock.
std::optional<platform::Update> found_update_copy(Pending& pending) { return *pending.found_update.lock(); }

// Installs on the calling thread (a task's: a pool job never waits for another); an escaped
// exception is the error.
Status install_caught(platform::Updater& updater, const platform::Update& update, const std::string& package) {
  auto outcome = rt::run_inline([&updater, &update, &package] { return updater.install(update, package); });
  if (!outcome.ok()) return fail(outcome.error_text());
  return {};
}

// The main window is missing, hidden, or its visibility cannot be told.
bool main_window_hidden(const desktop::AppHandle& app) {
  auto window = app.window(desktop::main_window_label);
  if (!window) return true;
  auto visible = window->is_visible();
  return !visible || !*visible;
}

// The compact marker, written as a new file in place of whatever is at its path: opening what
// is there could wait for ever (a named pipe put there with no reader). A failure is passed over.
void write_relaunch_marker(bool hidden, const std::string& version) {
  auto path = relaunch_file_path();
  // Without a path the marker is left out, and the restart goes ahead all the same.
  if (!path) return;
  std::string text = json{{"hidden", hidden}, {"version", version}}.dump();
  (void)atomic_write(*path, text, WriteOptions{.is_private = true});
}

// A silent installation of V failed: no silent attempt at V for the rest of the run.
void silent_install_failed(const desktop::AppHandle& app, const std::string& version, const std::string& error) {
  // found_update is left as it is and failed_version is read only by silent passes, so the user
  // can still install this version from the menu. The package was already taken out by then, so
  // that attempt downloads it again.
  Pending& pending = app.state<Pending>();
  pending.installing.store(false);
  *pending.failed_version.lock() = version;
  set_update_menu_text(app, install_text(version));
  set_update_status(app, error_status(version, error));
}

// The silent updater's state across passes.
struct SilentUpdater {
  // When the last silent download failed (none: the last one succeeded, or none was tried). Kept
  // as a flag and an instant: g++ 12 takes an optional instant for uninitialised.
  bool download_failed = false;
  Clock::time_point last_download_failure{};

  // Downloads V unless it is ready; false when the pass ends here.
  bool ensure_ready(const desktop::AppHandle& app, platform::Updater& updater, const platform::Update& update) {
    Pending& pending = app.state<Pending>();
    if (is_ready_version(pending, update.version)) return true;
    // Passes within `download_retry` of a failure end here, which keeps a short pass interval from
    // repeating a failing download each time.
    if (download_failed &&
        std::chrono::floor<std::chrono::seconds>(Clock::now() - last_download_failure) < pending.timings.download_retry)
      return false;
    // Both callbacks are empty: a background download shows no progress.
    auto package = updater.download(update, {}, {});
    if (!package) {
      report(fmt::format("обновление {}: не скачалось в фоне: {}", update.version, package.error()));
      download_failed = true;
      last_download_failure = Clock::now();
      return false;
    }
    download_failed = false;
    *pending.ready.lock() = ReadyUpdate{update.version, std::move(*package)};
    // The user may have started an installation while the download ran; its status must not be
    // replaced by "ready".
    if (!pending.installing.load()) set_update_status(app, found_status("ready", update));
    return true;
  }

  // One pass; true when the application is being restarted.
  bool pass(const desktop::AppHandle& app) {
    // A pass downloads first and looks at idleness afterwards, so the package can be ready long
    // before the user goes away. When any condition is not met the pass just ends, and the next
    // one starts from the top.
    Pending& pending = app.state<Pending>();
    auto* updater = app.try_state<platform::Updater>();
    if (!updater || pending.installing.load()) return false;
    auto update = found_update_copy(pending);
    if (!update) return false;
    if (*pending.failed_version.lock() == update->version) return false;
    if (!ensure_ready(app, *updater, *update)) return false;
    if (!is_app_idle(app)) return false;
    // The exchange both tests and claims the flag, so a silent pass and update_install cannot both
    // proceed. The load at the start of the pass is only an early exit, because the download may
    // have taken long since.
    if (pending.installing.exchange(true)) return false;
    // The package is taken only after the claim. It may be gone or belong to another version by
    // now, in which case the flag is given back for later attempts.
    auto package = take_ready_update(pending, update->version);
    if (!package) {
      pending.installing.store(false);
      return false;
    }
    set_update_status(app, installing_status(update->version));
    auto installed = install_caught(*updater, *update, *package);
    if (!installed) {
      silent_install_failed(app, update->version, installed.error());
      return false;
    }
    // The marker is written after a successful installation and before the restart, while the
    // window whose visibility it records can still be asked.
    write_relaunch_marker(main_window_hidden(app), update->version);
    updater->restart(app);
    return true;
  }
};

// Runs until the application is gone or a pass restarts it. The SilentUpdater lives outside the
// loop because it remembers the last download failure between passes.
void background_update(desktop::WeakAppHandle weak, std::chrono::milliseconds pass_interval) {
  SilentUpdater silent;
  while (true) {
    rt::sleep_for(pass_interval, std::stop_token());
    // The strong handle exists for one pass only, so the sleeping task does not keep the
    // application alive.
    auto app = weak.upgrade();
    if (!app) return;
    if (silent.pass(*app)) return;
  }
}

// Sets a progress status at most every `interval`, and when the known size is reached.
class Progress {
 public:
  // The clock starts at construction, so the first status comes after one interval unless the
  // download completes earlier.
  Progress(const desktop::AppHandle& app, std::string version, std::chrono::milliseconds interval)
      : m_app(app), m_version(std::move(version)), m_interval(interval), m_clock(Clock::now()) {}

  void chunk(std::size_t length, std::optional<std::uint64_t> total) {
    m_downloaded += length;
    // With a total of 1000 and quick chunks of 400 and 600, only the second sends a status, with
    // 1000 of 1000. Without a known total the interval alone decides.
    bool due = Clock::now() - m_clock >= m_interval || (total && m_downloaded == *total);
    if (!due) return;
    set_update_status(m_app, downloading_status(m_version, m_downloaded, total));
    m_clock = Clock::now();
  }

 private:
  desktop::AppHandle m_app;
  std::string m_version;
  std::chrono::milliseconds m_interval;
  Clock::time_point m_clock;
  std::uint64_t m_downloaded = 0;
};

// Expects the caller to have claimed `installing`. A package that is already there skips the
// download; otherwise the status goes from "downloading" to "installing" through the updater's
// second callback. An error leaves through TRY before the restart.
Status download_and_install(const desktop::AppHandle& app, platform::Updater& updater, const platform::Update& update,
                            std::optional<std::string> package) {
  if (package) {
    set_update_status(app, installing_status(update.version));
  } else {
    set_update_menu_text(app, "Скачиваю обновление…");
    set_update_status(app, downloading_status(update.version, 0, std::nullopt));
    // The chunk callback refers to this object, so it has to live until the download returns.
    Progress progress(app, update.version, app.state<Pending>().timings.progress_interval);
    package = TRY(updater.download(
        update, [&progress](std::size_t length, std::optional<std::uint64_t> total) { progress.chunk(length, total); },
        [&] { set_update_status(app, installing_status(update.version)); }));
  }
  TRY(install_caught(updater, update, *package));
  updater.restart(app);
  return {};
}

void download_and_install_update(const desktop::AppHandle& app, const platform::Update& update,
                                 std::optional<std::string> package) {
  auto* updater = app.try_state<platform::Updater>();
  // A missing updater becomes an ordinary failure, so the steps below handle it like a failed
  // download.
  Status done = updater ? download_and_install(app, *updater, update, std::move(package)) : fail(std::string(kNoUpdater));
  if (done) return;
  // The claim is released only on failure; after success the application is restarting and the
  // flag stays set. The menu text then offers the same version again, and found_update still holds
  // it for another try.
  app.state<Pending>().installing.store(false);
  set_update_menu_text(app, install_text(update.version));
  set_update_status(app, error_status(update.version, done.error()));
  show_notification(app, "Обновление не установилось", done.error());
}

}  // namespace

// The status is stored before it is sent, so a page that calls update_status on receiving the
// event does not read the previous one.
void set_update_status(const desktop::AppHandle& app, const json& status) {
  *app.state<Pending>().status.lock() = status.dump();
  (void)app.emit("update", status);
}

json update_status(const desktop::AppHandle& app) {
  auto text = *app.state<Pending>().status.lock();
  // No status has been set yet in this run; the page gets null.
  if (!text) return nullptr;
  return json::parse(*text);
}

void set_update_menu_text(const desktop::AppHandle& app, const std::string& text) {
  // A copy, so that no lock is held while the menus change.
  std::vector<desktop::MenuItem> items = *app.state<Shell>().update_items.lock();
  for (const auto& item : items) (void)item.set_text(text);
}

// The package is moved out and the slot cleared under one lock, so two callers cannot both get it.
// A package of another version is left in place.
std::optional<std::string> take_ready_update(Pending& pending, const std::string& version) {
  auto ready = pending.ready.lock();
  if (!*ready || (*ready)->version != version) return std::nullopt;
  std::string package = std::move((*ready)->package);
  ready->reset();
  return package;
}

bool is_ready_version(Pending& pending, const std::string& version) {
  auto ready = pending.ready.lock();
  return *ready && (*ready)->version == version;
}

std::optional<std::string> pending_update_version(Pending& pending) {
  auto found = pending.found_update.lock();
  if (!*found) return std::nullopt;
  return (*found)->version;
}

// There are three outcomes: a failure, success with an empty optional when there is no update, and
// success with the version. The first two leave the menu, the status and Pending unchanged.
Result<std::optional<std::string>> check_for_update(const desktop::AppHandle& app) {
  auto* updater = app.try_state<platform::Updater>();
  if (!updater) return fail(std::string(kNoUpdater));
  auto found = TRY(updater->check());
  if (!found) return std::optional<std::string>();
  Pending& pending = app.state<Pending>();
  // Copied now because `*found` is moved into Pending below.
  std::string version = found->version;
  // During an installation the menu, the status and found_update belong to it, so the new find is
  // only returned to the caller.
  if (pending.installing.load()) {
    start_background_update(app);
    return version;
  }
  set_update_menu_text(app, install_text(version));
  // A repeated check must not turn "ready" back into "available" when the package has already been
  // downloaded.
  set_update_status(app, found_status(is_ready_version(pending, version) ? "ready" : "available", *found));
  *pending.found_update.lock() = std::move(*found);
  start_background_update(app);
  return version;
}

void check_updates_and_notify(const desktop::AppHandle& app, bool manual) {
  // This has to be read before the check, which overwrites found_update; afterwards a new version
  // could not be told from a known one.
  auto held = pending_update_version(app.state<Pending>());
  auto found = check_for_update(app);
  if (!found) {
    report(fmt::format("проверка обновлений: {}", found.error()));
    // Automatic checks report a failure only on stderr, so being offline does not bring up a
    // notification at every interval.
    if (manual) show_notification(app, "Не удалось проверить обновления", found.error());
    return;
  }
  if (*found) {
    // If 1.2 is already held, an automatic check that finds 1.2 again stays silent and one that
    // finds 1.3 notifies. A manual check gets an answer either way.
    if (manual || !held || *held != **found)
      show_notification(app, fmt::format("Доступно «Вельмо» {}", **found),
                        "Поставится само, когда «Вельмо» ничего не делает. Обновить сейчас — кнопкой внизу "
                        "боковой панели или в меню «Вельмо».");
    return;
  }
  if (manual) show_notification(app, "Обновлений нет", fmt::format("У вас последняя версия — {}.", app.config().version));
}

void update_check_loop(const desktop::AppHandle& app) {
  UpdateTimings timings = app.state<Pending>().timings;
  rt::spawn_long_detached("update-check", [weak = app.downgrade(), timings] {
    rt::sleep_for(timings.first_check, std::stop_token());
    while (true) {
      {
        // The inner block drops the strong handle before the long sleep, so the loop does not hold
        // the application between checks.
        auto alive = weak.upgrade();
        if (!alive) return;
        check_updates_and_notify(*alive, false);
      }
      rt::sleep_for(timings.check_interval, std::stop_token());
    }
  });
}

void start_background_update(const desktop::AppHandle& app) {
  Pending& pending = app.state<Pending>();
  // Each check that finds an update calls this, and the exchange lets only the first call start
  // the task.
  if (pending.background_started.exchange(true)) return;
  rt::spawn_long_detached("update-background", [weak = app.downgrade(), interval = pending.timings.pass_interval] {
    background_update(weak, interval);
  });
}

// Returns at once; the work goes on in a detached task. Nothing happens when no update is known or
// when an installation is already claimed.
void update_install(const desktop::AppHandle& app) {
  Pending& pending = app.state<Pending>();
  auto update = found_update_copy(pending);
  if (!update) return;
  if (pending.installing.exchange(true)) return;
  auto package = take_ready_update(pending, update->version);
  // The task holds a strong handle, unlike the two loops, so the application stays until the
  // installation ends. An empty `package` makes the task download it.
  rt::spawn_long_detached("update-install-requested", [app, update = std::move(*update), package = std::move(package)] {
    download_and_install_update(app, update, package);
  });
}

// The one menu entry has two uses: with a known version it installs, otherwise it starts a manual
// check. The check waits for the updater's answer, so it runs as a task and not on the menu's
// thread.
void update_menu_action(const desktop::AppHandle& app) {
  if (pending_update_version(app.state<Pending>())) {
    update_install(app);
    return;
  }
  rt::spawn_detached("update-check-menu", [app] { check_updates_and_notify(app, true); });
}

void show_relaunch_notification(const desktop::AppHandle& app, const std::optional<std::string>& version) {
  // A missing or empty version means there is nothing to announce.
  if (!version || version->empty()) return;
  show_notification(app, fmt::format("«Вельмо» обновлено до {}", *version),
                    "Обновление поставилось само, пока приложение ничего не делало.");
}

}  // namespace velmo
