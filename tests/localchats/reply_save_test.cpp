// The running reply's save: what each save leaves in the chat and the index when the turn saves
// again and again and others change the chat between its saves, and what a kill at any step of a
// save leaves on disk.
#include "localchats/reply_save.hpp"

#include "storage/storage.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmo::testing::TempDir;

constexpr const char* kChat = "c";
constexpr const char* kReply = "r";

LocalMessage message(std::string id, std::string role, std::string content) {
  LocalMessage m;
  m.id = std::move(id);
  m.role = std::move(role);
  m.content = std::move(content);
  m.status = "done";
  m.createdAt = 10;
  return m;
}

// The chat as the page stores it before the turn: earlier messages, the question and the empty
// reply.
LocalChat chat_before_turn() {
  LocalChat chat;
  chat.meta.id = kChat;
  chat.meta.title = "Разговор";
  chat.meta.createdAt = 1;
  chat.meta.updatedAt = 2;
  chat.meta.allow = {"Read"};
  chat.messages = {message("u1", "user", "первый вопрос"), message("a1", "assistant", "первый ответ"),
                   message("u2", "user", "второй вопрос"), message(kReply, "assistant", "")};
  chat.messages.back().status = "streaming";
  return chat;
}

// A reply of one text block: its text, with `pad` more characters so that its lines grow.
ReplyFields reply(const std::string& text, std::size_t pad = 0, std::string status = "streaming") {
  ReplyFields fields;
  fields.content = text + std::string(pad, 'x');
  fields.blocks = {json{{"type", "text"}, {"text", fields.content}}};
  fields.status = std::move(status);
  return fields;
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A store holding the chat as the page leaves it before the turn.
struct Store {
  Store() { EXPECT_TRUE(save_local_chat(*chats, chat_before_turn())); }

  fs::path chat_file() const { return chat_file_path(chats->chats_dir, kChat); }

  Status save(const std::string& text, std::size_t pad = 0) {
    return save_chat_reply(*chats, kChat, kReply, "модель", reply(text, pad));
  }

  // The chat as a fresh start of the store reads it, after checking that the index it lists
  // from agrees with every chat file without reading them again.
  LocalChat reread() const {
    auto store = init_local_chats(dir.path());
    auto listed = list_local_chats(*store);
    EXPECT_TRUE(listed) << listed.error();
    auto index = parse_chats_index(velmo::testing::read_file(store->chats_dir / "index.json"));
    EXPECT_TRUE(index) << index.error();
    for (const IndexEntry& entry : index.value_or(std::vector<IndexEntry>{})) {
      EXPECT_EQ(entry.stamp, file_stamp(chat_file_path(store->chats_dir, entry.meta.id))) << entry.meta.id;
      auto chat = get_local_chat(*store, entry.meta.id);
      EXPECT_TRUE(chat && chat->meta == entry.meta) << entry.meta.id;
    }
    auto chat = get_local_chat(*store, kChat);
    EXPECT_TRUE(chat) << chat.error();
    return chat.value_or(LocalChat{});
  }

  TempDir dir;
  std::shared_ptr<LocalChats> chats = init_local_chats(dir.path());
};

// The chat before the turn with the reply's text as a save of reply(text, pad) writes it.
LocalChat with_reply(LocalChat chat, const std::string& text, std::size_t pad) {
  LocalMessage& answer = *std::ranges::find_if(chat.messages, [](const LocalMessage& m) { return m.id == kReply; });
  answer.content = text + std::string(pad, 'x');
  answer.blocks = {json{{"type", "text"}, {"text", answer.content}}};
  return chat;
}

class ReplySaves : public ::testing::Test, public Store {};

// Each case: two saves, something done to the store, a third save; then every message stands as
// expected and the index agrees with the files.
struct BetweenSaves {
  const char* name;
  std::function<void(Store&, LocalChat& expected)> action;
};

TEST(ReplySaveCases, EachSaveLeavesTheChatWholeWhateverHappensBetweenThem) {
  const std::vector<BetweenSaves> cases = {
      {"nothing", [](Store&, LocalChat&) {}},
      {"the page saves the chat with a new title",
       [](Store& store, LocalChat& expected) {
         LocalChat page = chat_before_turn();
         page.meta.title = "Новое имя";
         page.meta.allow = {};
         ASSERT_TRUE(save_local_chat(*store.chats, page, std::string(kReply)));
         expected.meta.title = "Новое имя";
       }},
      {"a line appended to the file by hand",
       [](Store& store, LocalChat& expected) {
         std::ofstream(store.chat_file(), std::ios::app)
             << R"({"type":"message","id":"h","role":"user","content":"вписано","status":"done"})" << '\n';
         LocalMessage added = message("h", "user", "вписано");
         added.createdAt = 0;
         expected.messages.push_back(added);
       }},
      {"another chat saved",
       [](Store& store, LocalChat&) {
         LocalChat other = chat_before_turn();
         other.meta.id = "other";
         ASSERT_TRUE(save_local_chat(*store.chats, other));
       }},
      {"the chats listed", [](Store& store, LocalChat&) { ASSERT_TRUE(list_local_chats(*store.chats)); }},
      {"the metadata changed with the reply's lines",
       [](Store& store, LocalChat& expected) {
         std::lock_guard lock(store.chats->mutex);
         auto add_rule = [](LocalChatMeta& meta) { meta.allow.push_back("Bash(ls)"); };
         auto changed = change_chat_meta_in_place(*store.chats, kChat, add_rule);
         ASSERT_TRUE(changed && *changed);
         expected.meta.allow.push_back("Bash(ls)");
       }},
      {"the chat read and written whole by another change",
       [](Store& store, LocalChat& expected) {
         std::lock_guard lock(store.chats->mutex);
         auto chat = read_chat_for_change(store.chats->chats_dir, kChat);
         ASSERT_TRUE(chat && *chat);
         (*chat)->meta.todos = json::array({"шаг"});
         ASSERT_TRUE(write_chat_and_index(*store.chats, **chat));
         expected.meta.todos = json::array({"шаг"});
       }},
  };
  for (const BetweenSaves& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    ASSERT_TRUE(store.save("первый шаг"));
    ASSERT_TRUE(store.save("второй шаг", 3000));
    LocalChat expected = chat_before_turn();
    c.action(store, expected);
    ASSERT_TRUE(store.save("третий шаг", 10));

    LocalChat stored = store.reread();
    expected = with_reply(expected, "третий шаг", 10);
    EXPECT_GE(stored.meta.updatedAt, 2);
    expected.meta.updatedAt = stored.meta.updatedAt;
    EXPECT_EQ(stored, expected);
  }
}

// The page's save of the question and the empty reply is the last whole write of the turn.
TEST_F(ReplySaves, SavesWriteOnlyTheReplyAndTheFileDoesNotGrowWithThem) {
  const ino_t first = inode_of(chat_file());
  ASSERT_TRUE(save("начало"));
  const std::uintmax_t after_first = fs::file_size(chat_file());
  // Growing and shrinking replies, many times over.
  for (std::size_t i = 0; i < 60; ++i) {
    ASSERT_TRUE(save("шаг " + std::to_string(i), (i * 997) % 4000));
    EXPECT_EQ(inode_of(chat_file()), first) << "the chat file was written whole at save " << i;
  }
  ASSERT_TRUE(save("конец", 100));
  EXPECT_LT(fs::file_size(chat_file()), after_first + 3 * 4200);

  LocalChat stored = reread();
  LocalChat expected = with_reply(chat_before_turn(), "конец", 100);
  expected.meta.updatedAt = stored.meta.updatedAt;
  EXPECT_EQ(stored, expected);
}

TEST_F(ReplySaves, AChatDeletedMidTurnIsNotMadeAgain) {
  ASSERT_TRUE(save("начало"));
  ASSERT_TRUE(delete_local_chat(*chats, kChat));
  EXPECT_EQ(save("дальше").error(), "чат не найден — возможно, его удалили");
  EXPECT_FALSE(fs::exists(chat_file()));
  auto listed = list_local_chats(*chats);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->empty());
}

TEST_F(ReplySaves, AReplyThatIsNotTheLastMessageKeepsItsPlace) {
  ASSERT_TRUE(save_chat_reply(*chats, kChat, "a1", "модель", reply("новый первый ответ")));
  ASSERT_TRUE(save_chat_reply(*chats, kChat, "a1", "модель", reply("ещё новее", 500)));
  LocalChat stored = reread();
  ASSERT_EQ(stored.messages.size(), 4u);
  EXPECT_EQ(stored.messages[1].id, "a1");
  EXPECT_EQ(stored.messages[1].content, "ещё новее" + std::string(500, 'x'));
  EXPECT_EQ(stored.messages[3].content, "");
}

// ---- a kill in the middle of a save ----

int g_kill_at = 0;
int g_steps = 0;

void kill_at_step(std::string_view) {
  if (++g_steps == g_kill_at) ::raise(SIGKILL);
}

// The texts of the reply's saves in the child, in order: the first save writes the chat whole,
// the later ones grow past the room the reply had (appended), shrink into it (moved and cut) and
// end the turn.
const std::vector<std::pair<std::string, std::size_t>> kVersions = {
    {"один", 0}, {"два", 5000}, {"три", 10}, {"четыре", 9000}, {"пять", 20000}, {"шесть", 3}};

std::string version_content(std::size_t i) { return kVersions[i].first + std::string(kVersions[i].second, 'x'); }

// Runs the saves in a child process that kills itself at its `kill_at`-th write step; gives how
// many saves completed, and whether the child ran to the end.
std::pair<std::size_t, bool> saves_killed_at(const fs::path& data_dir, int kill_at) {
  int ends[2];
  if (::pipe(ends) != 0) return {0, false};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    auto chats = init_local_chats(data_dir);
    g_kill_at = kill_at;
    g_steps = 0;
    set_atomic_write_step_hook(kill_at_step);
    set_reply_save_step_hook(kill_at_step);
    for (std::size_t i = 0; i < kVersions.size(); ++i) {
      if (!save_chat_reply(*chats, kChat, kReply, "модель", reply(kVersions[i].first, kVersions[i].second)))
        ::_exit(2);
      const char done = 'd';
      (void)!::write(ends[1], &done, 1);
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  std::size_t completed = 0;
  char buffer[64];
  struct pollfd ready = {ends[0], POLLIN, 0};
  while (::poll(&ready, 1, 60'000) > 0) {
    const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
    if (n <= 0) break;
    completed += static_cast<std::size_t>(n);
  }
  ::close(ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return {completed, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

TEST(ReplySaveKill, AKillAtAnyStepLeavesEveryMessageWholeAndTheReplyAsOfTheLastSaveOrThisOne) {
  const LocalChat before = chat_before_turn();
  bool finished = false;
  std::size_t latest_killed = 0;  // the latest save a kill cut short
  for (int kill_at = 1; !finished && kill_at < 200; ++kill_at) {
    SCOPED_TRACE(kill_at);
    TempDir dir;
    {
      auto chats = init_local_chats(dir.path());
      ASSERT_TRUE(save_local_chat(*chats, before));
      LocalChat other = before;
      other.meta.id = "other";
      ASSERT_TRUE(save_local_chat(*chats, other));
    }
    const auto [completed, ran_through] = saves_killed_at(dir.path(), kill_at);
    finished = ran_through;
    if (!ran_through) latest_killed = std::max(latest_killed, completed);

    auto chats = init_local_chats(dir.path());
    auto listed = list_local_chats(*chats);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    auto stored = get_local_chat(*chats, kChat);
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_EQ(stored->messages.size(), before.messages.size());
    for (std::size_t i = 0; i + 1 < before.messages.size(); ++i) EXPECT_EQ(stored->messages[i], before.messages[i]);
    // The reply as the last completed save left it, or as the save that was cut short wrote it.
    const std::string content = stored->messages.back().content;
    std::vector<std::string> allowed = {completed == 0 ? std::string() : version_content(completed - 1)};
    if (completed < kVersions.size()) allowed.push_back(version_content(completed));
    EXPECT_NE(std::ranges::find(allowed, content), allowed.end())
        << "completed " << completed << ", the reply holds " << content.substr(0, 40) << "… (" << content.size()
        << " bytes)";
    const auto in_list = std::ranges::find_if(*listed, [](const LocalChatMeta& m) { return m.id == kChat; });
    ASSERT_NE(in_list, listed->end());
    EXPECT_EQ(*in_list, stored->meta);
    auto other = get_local_chat(*chats, "other");
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->messages, before.messages);
  }
  EXPECT_TRUE(finished) << "the saves never ran to their end";
  EXPECT_EQ(latest_killed, kVersions.size() - 1) << "no kill reached the last save";
}

}  // namespace
}  // namespace velmo
