/*
 * Archives stale chats from a background loop and announces how many went.
 * start_auto_archive_chats hands the loop a weak application handle; each pass upgrades it, reads
 * the settings afresh and gives the archiver the running chats as ones to leave alone. A failed
 * pass is only logged, and the loop goes on to the next.
 */
#include "localchats/chat_housekeeping.hpp"

#include "commands/events.hpp"
#include "desktop/app_handle.hpp"
#include "localchats/chat_archive.hpp"
#include "localchats/chat_turns.hpp"
#include "localchats/local_chats.hpp"
#include "runtime/task.hpp"
#include "runtime/wait.hpp"
#include "settings/settings.hpp"
#include "storage/storage.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <set>

namespace velmo {

void run_chat_housekeeping(const desktop::AppHandle& app) {
  std::uint32_t days = settings_load(app.state<Settings>()).autoArchiveDays;
  if (days == 0) return;
  std::vector<std::string> running = app.state<ChatTurns>().running_chats();
  std::set<std::string> busy(running.begin(), running.end());
  auto archived = archive_old_chats_task(app.state<LocalChats>(), days, unix_now_signed(), busy);
  if (!archived) {
    fmt::print(stderr, "автоархив чатов: {}\n", archived.error());
    return;
  }
  if (*archived > 0) (void)emit_event(app, "chats:changed", nlohmann::json(*archived));
}

void auto_archive_chats_task(const desktop::WeakAppHandle& app, ChatArchiveTimings timings) {
  std::chrono::milliseconds wait = timings.first_run;
  while (true) {
    // A default stop_token never asks for a stop, so the loop ends only at the check after the
    // sleep.
    rt::sleep_for(wait, std::stop_token());
    // The strong handle is dropped at the end of each pass, so the sleep does not keep the
    // application alive.
    auto alive = app.upgrade();
    if (!alive) return;
    run_chat_housekeeping(*alive);
    wait = timings.interval;
  }
}

void start_auto_archive_chats(const desktop::AppHandle& app) {
  rt::spawn_long_detached("chat-archive", [weak = app.downgrade(), timings = app.state_or_default<ChatArchiveTimings>()] {
    auto_archive_chats_task(weak, timings);
  });
}

}  // namespace velmo
