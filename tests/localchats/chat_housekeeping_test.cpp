// Archiving old chats: which chats one run archives and what it keeps of them, the task on
// shortened timings with its event, the preference that switches it off, a failing run, and the
// program's start that runs the task.
#include "localchats/chat_archive.hpp"
#include "localchats/chat_housekeeping.hpp"

#include "agent/mod/agent.hpp"
#include "localchats/local_chats.hpp"
#include "localchats/local_chats_commands.hpp"
#include "settings/settings.hpp"
#include "startup/startup_fixture.hpp"
#include "support/command_app.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace velmo {
namespace chat_housekeeping_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using velmo::testing::TempDir;

// Chat stamps and cutoffs here are whole Unix seconds, so a week before 1'700'000'000 is
// 1'700'000'000 - 7 * 86'400 = 1'699'395'200.
constexpr std::int64_t kDay = 86'400;

LocalChat chat_at(std::string id, std::int64_t updated) {
  LocalChat chat;
  chat.meta.id = std::move(id);
  chat.meta.title = "Чат " + chat.meta.id;
  chat.meta.model = "m";
  chat.meta.createdAt = 5;
  chat.meta.updatedAt = updated;
  chat.meta.allow = {"Read"};
  chat.meta.todos = json::array({"шаг"});
  chat.meta.group = "g";
  LocalMessage message;
  message.id = "m1";
  message.role = "user";
  message.content = "текст";
  message.status = "done";
  chat.messages.push_back(message);
  return chat;
}

// The chats of the cases, as they stand before a run whose cutoff is `cutoff`.
std::vector<LocalChat> case_chats(std::int64_t cutoff) {
  // "old" lies one second before the cutoff and "edge" exactly on it, so the comparison has to be
  // strict. The other three carry stamp 1, far past the cutoff: what spares them is their state,
  // not their age.
  std::vector<LocalChat> chats = {chat_at("old", cutoff - 1), chat_at("edge", cutoff), chat_at("pinned", 1),
                                  chat_at("archived", 1), chat_at("busy", 1)};
  // The positions matter: the flags go by index here, and expect_only_old_archived and the task
  // test take element 0 to be "old".
  chats[2].meta.pinned = true;
  chats[3].meta.archived = true;
  return chats;
}

// After the run: "old" archived with nothing else changed, the others untouched.
void expect_only_old_archived(LocalChats& store, std::vector<LocalChat> before) {
  // `before` is a copy, so the caller's list keeps its unarchived state. updatedAt stays as it
  // was, which means archiving must not count as an update of the chat.
  before[0].meta.archived = true;
  for (const LocalChat& chat : before) {
    auto stored = get_local_chat(store, chat.meta.id);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(*stored, chat) << chat.meta.id;
  }
}

TEST(ChatArchive, ARunArchivesOnlyOldChatsThatAreFree) {
  TempDir dir;
  auto store = init_local_chats(dir.path());
  const std::int64_t now = 1'700'000'000;
  auto chats = case_chats(now - 7 * kDay);
  for (const auto& chat : chats) ASSERT_TRUE(save_local_chat(*store, chat));

  auto archived = archive_old_chats_task(*store, 7, now, {"busy"});
  ASSERT_TRUE(archived) << archived.error();
  EXPECT_EQ(*archived, 1u);
  expect_only_old_archived(*store, chats);
  auto listed = list_local_chats(*store);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 5u);

  // The same run again finds "old" already archived and does not count it a second time, so the
  // result is 0.
  EXPECT_EQ(archive_old_chats_task(*store, 7, now, {"busy"}), 0u);
}

class Housekeeping : public ::testing::Test {
 protected:
  void start(ChatArchiveTimings timings) {
    m_app = std::make_unique<velmo::testing::CommandApp>(CommandList{}, [&](desktop::Builder& builder) {
      builder.manage<Settings>(m_dir.path());
      builder.manage_shared(m_store);
      auto agent = std::make_shared<Agent>();
      // One Agent is registered under two types. The copy for ChatTurns has to be handed over
      // before the move below empties `agent`.
      builder.manage_shared<ChatTurns>(agent);
      builder.manage_shared(std::move(agent));
      builder.manage<ChatArchiveTimings>(timings);
    });
  }
  void set_days(unsigned days) {
    auto set = settings_patch(m_app->app().state<Settings>(), json{{"autoArchiveDays", days}});
    ASSERT_TRUE(set) << set.error();
  }
  std::vector<json> changes() const { return m_app->backend().page("main")->events("chats:changed"); }

  // The order of the members counts: m_store is built from m_dir's path, and m_app, declared last,
  // is destroyed before the store and the folder it works on.
  TempDir m_dir;
  std::shared_ptr<LocalChats> m_store = init_local_chats(m_dir.path());
  std::unique_ptr<velmo::testing::CommandApp> m_app;
};

TEST_F(Housekeeping, TheTaskArchivesOnShortTimingsAndAnnouncesOnlyAnArchive) {
  // The cases lie a day either side of the cutoff, however long the run takes to start.
  const auto now = static_cast<std::int64_t>(unix_now());
  // The cutoff passed is six days back, which puts "edge" a day on the young side of the real
  // seven-day limit. "old" would land there too, hence the next line sets it to eight days.
  auto chats = case_chats(now - 7 * kDay + kDay);
  chats[0].meta.updatedAt = now - 8 * kDay;
  for (const auto& chat : chats) ASSERT_TRUE(save_local_chat(*m_store, chat));
  start({.first_run = 10ms, .interval = 1h});
  set_days(7);
  // A running turn is what makes "busy" busy here, in place of the id list given to
  // archive_old_chats_task above.
  ASSERT_TRUE(m_app->app().state<Agent>().try_start("busy", nullptr));

  start_auto_archive_chats(m_app->app());
  auto page = *m_app->backend().page("main");
  ASSERT_TRUE(page.wait_until([&](const auto&) { return !changes().empty(); }, 60s));
  EXPECT_EQ(changes(), std::vector<json>{json(1)});
  expect_only_old_archived(*m_store, chats);

  // A run that archives nothing says nothing; days 0 archive nothing.
  run_chat_housekeeping(m_app->app());
  // A hundred days old and free, this chat would go at seven days; with the preference at 0 it has
  // to stay.
  ASSERT_TRUE(save_local_chat(*m_store, chat_at("later", now - 100 * kDay)));
  set_days(0);
  run_chat_housekeeping(m_app->app());
  m_app->backend().on_main([] {});
  EXPECT_EQ(changes(), std::vector<json>{json(1)});
  auto later = get_local_chat(*m_store, "later");
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->meta.archived);
}

TEST_F(Housekeeping, AFailingRunSaysSoOnStandardError) {
  fs::create_directories(m_dir.path());
  // A plain file where the chats folder belongs makes the folder unreadable to the run.
  velmo::testing::write_file(m_store->chats_dir, "не папка");
  start({});
  set_days(3);
  ::testing::internal::CaptureStderr();
  run_chat_housekeeping(m_app->app());
  std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(printed.starts_with("автоархив чатов: не удалось прочитать ")) << printed;
  EXPECT_TRUE(printed.ends_with("\n")) << printed;
  EXPECT_TRUE(changes().empty());
}

TEST(HousekeepingAtStart, TheProgramStartsTheTask) {
  const auto now = static_cast<std::int64_t>(unix_now());
  velmo::testing::StartOptions options;
  options.reveal_fallback = std::chrono::minutes(10);
  options.prepare = [&](const fs::path& data_dir) {
    fs::create_directories(data_dir / "chats");
    velmo::testing::write_file(data_dir / "settings.json", R"({"autoArchiveDays": 14})");
    // The files are written before the program is up, without an index. With a limit of 14 days
    // the chat of 30 days goes and the one stamped now stays.
    ASSERT_TRUE(write_chat_file(data_dir / "chats", chat_at("old", now - 30 * kDay)));
    ASSERT_TRUE(write_chat_file(data_dir / "chats", chat_at("new", now)));
  };
  options.manage_state = [](desktop::Builder& builder) {
    builder.manage<ChatArchiveTimings>(ChatArchiveTimings{.first_run = 10ms, .interval = 1h});
  };
  velmo::testing::StartedProgram program(std::move(options));
  ASSERT_TRUE(program.started()) << program.start_error().value_or("");
  auto page = *program.backend().page("main");
  ASSERT_TRUE(page.wait_until([&](const auto&) { return !page.events("chats:changed").empty(); }, 60s));
  EXPECT_EQ(page.events("chats:changed"), std::vector<json>{json(1)});
  auto old = get_local_chat(program.app().state<LocalChats>(), "old");
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->meta.archived);
}

}  // namespace
}  // namespace chat_housekeeping_test
}  // namespace velmo
