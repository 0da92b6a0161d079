// The turn host's stores on a real chat store: the assistant message with its content, reasoning
// and usage, a chat deleted under the turn, and the allow rules.
#include "agent/mod/turn_host.hpp"

#include "localchats/local_chats.hpp"
#include "storage/storage.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace turn_host_test {
namespace {

using namespace velmo;
using nlohmann::json;

class ReplyStores : public ::testing::Test {
 protected:
  void SetUp() override {
    LocalChat chat;
    chat.meta.id = "c1";
    // A time far in the past: a save that touches the update time moves it to the present, and one
    // that leaves it alone still shows 5.
    chat.meta.updatedAt = 5;
    LocalMessage earlier;
    earlier.id = "old";
    earlier.role = "assistant";
    earlier.model = "прежняя";
    earlier.status = "done";
    chat.messages.push_back(earlier);
    ASSERT_TRUE(save_local_chat(*m_chats, chat));
  }
  LocalChat stored() const {
    // A failed read is recorded as a test failure and gives an empty chat, so a test should check
    // the number of messages before it indexes them.
    auto chat = get_local_chat(*m_chats, "c1");
    EXPECT_TRUE(chat) << chat.error();
    return chat.value_or(LocalChat{});
  }

  // The folder is declared before the store that is opened in it, so on destruction the fixture
  // lets go of the store first and removes the folder afterwards.
  velmo::testing::TempDir m_dir;
  std::shared_ptr<LocalChats> m_chats = init_local_chats(m_dir.path());
};

TEST_F(ReplyStores, AStreamingSaveMakesTheMessageAndTheFinalOneFillsIt) {
  const std::int64_t before = unix_now_signed();
  save_reply_blocking(*m_chats, "c1", "m1", "модель", LiveReply{}, "streaming", std::nullopt);
  LocalChat chat = stored();
  ASSERT_EQ(chat.messages.size(), 2u);
  // This refers into chat, which is assigned anew after the second save, so it must not be read
  // from there on.
  const LocalMessage& made = chat.messages[1];
  EXPECT_EQ(made.id, "m1");
  EXPECT_EQ(made.role, "assistant");
  EXPECT_EQ(made.model, "модель");
  EXPECT_EQ(made.status, "streaming");
  EXPECT_EQ(made.content, "");
  EXPECT_FALSE(made.usage);
  EXPECT_GE(made.createdAt, before);
  EXPECT_LE(made.createdAt, unix_now_signed());
  EXPECT_GE(chat.meta.updatedAt, before);

  LiveReply reply;
  reply.blocks = {{{"type", "text"}, {"text", "несколько слов"}},
                  {{"type", "thinking"}, {"thinking", "размышление"}},
                  {{"type", "text"}, {"text", "  \n "}},
                  {{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}},
                  {{"type", "text"}, {"text", "итог"}}};
  save_reply_blocking(*m_chats, "c1", "m1", "другая", reply, "done", std::nullopt);
  chat = stored();
  const LocalMessage& done = chat.messages[1];
  // The content joins the text blocks with an empty line between them. The block of nothing but
  // white space is passed over, and so are the thinking and the tool call, yet the stored blocks
  // keep all five.
  EXPECT_EQ(done.content, "несколько слов\n\nитог");
  EXPECT_EQ(done.reasoning, "размышление");
  EXPECT_EQ(done.blocks, reply.blocks);
  EXPECT_EQ(done.model, "модель");  // an existing message keeps its model
  EXPECT_EQ(done.status, "done");
  EXPECT_FALSE(done.usage);  // no counts, no usage

  reply.input = 12;
  reply.context = 40;
  // The save goes by the message id and not to the last message: "old" is the first of the two.
  // With input and context counted, usage is written and output appears as 0.
  save_reply_blocking(*m_chats, "c1", "old", "модель", reply, "error", "сбой сети");
  chat = stored();
  EXPECT_EQ(chat.messages[0].error, "сбой сети");
  EXPECT_EQ(chat.messages[0].model, "прежняя");
  EXPECT_EQ(chat.messages[0].usage, json({{"input", 12}, {"output", 0}, {"context", 40}}));
}

TEST_F(ReplyStores, AChatDeletedUnderTheTurnIsReportedAndNothingElseHappens) {
  ASSERT_TRUE(delete_local_chat(*m_chats, "c1"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(save_reply_blocking(*m_chats, "c1", "m1", "модель", LiveReply{}, "done", std::nullopt).error(),
            "чат не найден — возможно, его удалили");
  EXPECT_EQ(add_allow_rule_blocking(*m_chats, "c1", "Read").error(),
            "не удалось сохранить разрешение «Read»: чат не найден — возможно, его удалили");
  EXPECT_EQ(save_todos_blocking(*m_chats, "c1", json::array()).error(),
            "не удалось сохранить список задач: чат не найден — возможно, его удалили");
  // Three calls failed but stderr holds one line, the one about the reply. The other two failures
  // are only returned, so their callers have to report them.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "агент: не удалось сохранить ответ: чат не найден — возможно, его удалили\n");
  EXPECT_FALSE(get_local_chat(*m_chats, "c1"));
}

TEST_F(ReplyStores, ARuleGivenTwiceIsStoredOnceAndTheUpdateTimeStays) {
  ASSERT_TRUE(add_allow_rule_blocking(*m_chats, "c1", "Bash(git status)"));
  // The repeated rule is reported as a success although nothing is added.
  ASSERT_TRUE(add_allow_rule_blocking(*m_chats, "c1", "Bash(git status)"));
  ASSERT_TRUE(save_todos_blocking(*m_chats, "c1", json::array({"шаг"})));
  LocalChat chat = stored();
  EXPECT_EQ(chat.meta.allow, std::vector<std::string>{"Bash(git status)"});
  EXPECT_EQ(chat.meta.todos, json::array({"шаг"}));
  EXPECT_EQ(chat.meta.updatedAt, 5);
}

}  // namespace
}  // namespace turn_host_test
