// The chat housekeeping task: a while after start and then every few hours it archives the chats
// that have not been updated for the days the preference `autoArchiveDays` names.
#pragma once

#include <chrono>

namespace desktop {
class AppHandle;
class WeakAppHandle;
}  // namespace desktop

namespace velmo {

// The task's waits; registered as a state object only by tests that shorten them.
struct ChatArchiveTimings {
  std::chrono::milliseconds first_run = std::chrono::seconds(60);
  std::chrono::milliseconds interval = std::chrono::hours(6);
};

// One housekeeping run: reads the preference, skips the chats whose agent turn runs, archives and
// announces `chats:changed` with the count when it archived any. A failure goes to standard error
// as "автоархив чатов: {}".
void run_chat_housekeeping(const desktop::AppHandle& app);

// The long-lived task: waits `first_run`, then runs every `interval`. It holds the application
// weakly and ends at its next wake-up once the application has gone.
void auto_archive_chats_task(const desktop::WeakAppHandle& app, ChatArchiveTimings timings);

// Starts the task on the runtime with the registered timings, or the defaults.
void start_auto_archive_chats(const desktop::AppHandle& app);

}  // namespace velmo
