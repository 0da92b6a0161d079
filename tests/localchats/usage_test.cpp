// The usage statistics over hand-made chats at a fixed time: what counts as an answer, how usage
// values are read, the window's edge, UTC days and the order of the model rows.
#include "localchats/usage.hpp"

#include "localchats/local_chats.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace velmo {
namespace usage_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmo::testing::TempDir;

// 2023-11-14 22:13:20 UTC.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::int64_t kDay = 86'400;

LocalMessage reply(std::string id, std::int64_t created, std::optional<json> usage, std::string role = "assistant",
                   std::optional<std::string> model = {}) {
  LocalMessage m;
  m.id = std::move(id);
  m.role = std::move(role);
  m.status = "done";
  m.createdAt = created;
  m.usage = std::move(usage);
  m.model = std::move(model);
  return m;
}

LocalMessage with_content(LocalMessage m, std::string content) {
  m.content = std::move(content);
  return m;
}

LocalMessage with_block(LocalMessage m) {
  m.blocks.push_back(json{{"type", "tool_use"}, {"id", "t1"}, {"name", "Read"}, {"input", json::object()}});
  return m;
}

class Usage : public ::testing::Test {
 protected:
  void write(std::string id, std::string model, std::vector<LocalMessage> messages, bool archived = false) {
    LocalChat chat;
    chat.meta.id = std::move(id);
    chat.meta.model = std::move(model);
    chat.meta.archived = archived;
    chat.messages = std::move(messages);
    ASSERT_TRUE(write_chat_file(m_chats->chats_dir, chat));
  }
  UsageReport stats(std::uint32_t days) {
    auto report = local_usage_stats(*m_chats, days, kNow);
    EXPECT_TRUE(report) << report.error();
    return report.value_or(UsageReport{});
  }

  TempDir m_dir;
  std::shared_ptr<LocalChats> m_chats = init_local_chats(m_dir.path());
};

TEST_F(Usage, WhatCountsAndHowUsageIsRead) {
  const std::int64_t cutoff = kNow - 7 * kDay;
  write("a", "m1",
        {
            reply("1", cutoff, json{{"input", 1200.7}, {"output", -5}, {"cost", 0.02}}),  // at the edge: counted
            reply("2", cutoff - 1, json{{"input", 5}}),                                    // a second earlier
            reply("3", kNow, json("много")),                       // an answer with zeros
            reply("4", kNow, std::nullopt),                        // no usage and nothing in it: no answer
            with_content(reply("4b", kNow, std::nullopt), " \n"),  // blanks only: no answer
            with_content(reply("4c", kNow, std::nullopt), "ответ"),  // text without usage: an answer
            with_block(reply("4d", kNow, std::nullopt)),           // a tool call without usage: an answer
            reply("5", kNow, json{{"input", 7}}, "Assistant"),     // not a reply
            reply("6", kNow, json{{"input", 1}}, "user"),
            with_content(reply("6b", kNow, std::nullopt, "user"), "вопрос"),
            reply("7", kNow, json{{"input", "9"}, {"output", 1e30}, {"cost", "1"}}),
        });
  UsageReport report = stats(7);
  EXPECT_EQ(report.total, (UsageRow{"", 5, 1200, 18446744073709551615ull, 0.02}));
  ASSERT_EQ(report.models.size(), 1u);
  EXPECT_EQ(report.models[0].key, "m1");
  EXPECT_EQ(report.models[0].answers, 5u);
  ASSERT_EQ(report.days.size(), 2u);
  EXPECT_EQ(report.days[1].answers, 4u);
}

TEST_F(Usage, DaysAreUtcAndModelsAreOrderedBySum) {
  // 2023-11-13 23:59:59 and 2023-11-14 00:00:00 UTC.
  const std::int64_t midnight = kNow - kNow % kDay;
  write("a", "chat-model",
        {
            reply("1", midnight - 1, json{{"input", 10}, {"output", 10}}),
            reply("2", midnight, json{{"input", 5}, {"output", 5}}, "assistant", ""),  // the chat's model
            reply("3", midnight, json{{"input", 20}}, "assistant", "b"),
        });
  write("b", "other", {reply("1", kNow, json{{"input", 20}}, "assistant", "a")}, true);  // archived counts
  write("c", "", {reply("1", kNow, json{{"output", 1}})});
  UsageReport report = stats(30);

  ASSERT_EQ(report.days.size(), 2u);
  EXPECT_EQ(report.days[0], (UsageRow{"2023-11-13", 1, 10, 10, 0}));
  EXPECT_EQ(report.days[1], (UsageRow{"2023-11-14", 4, 45, 6, 0}));
  std::vector<std::pair<std::string, std::uint64_t>> models;
  for (const auto& row : report.models) models.emplace_back(row.key, row.answers);
  // chat-model 30 tokens; a and b 20 each, in id order; "" (no model anywhere) 1.
  EXPECT_EQ(models, (decltype(models){{"chat-model", 2}, {"a", 1}, {"b", 1}, {"", 1}}));
  EXPECT_EQ(report.total.answers, 5u);

  json written = report;
  EXPECT_EQ(written["days"][0], (json{{"key", "2023-11-13"}, {"answers", 1}, {"input", 10}, {"output", 10}, {"cost", 0.0}}));
  EXPECT_EQ(written["total"]["key"], "");
}

TEST_F(Usage, EmptyStoresAndBrokenFiles) {
  EXPECT_EQ(stats(30), UsageReport{});
  fs::create_directories(m_chats->chats_dir);
  velmo::testing::write_file(m_chats->chats_dir / "broken.jsonl", "{nonsense\n");
  write("a", "m", {reply("1", kNow - 40 * kDay, json{{"input", 1}})});
  EXPECT_EQ(stats(30), UsageReport{});
  EXPECT_EQ(stats(365).total.input, 1u);

  EXPECT_EQ(usage_period_days(std::nullopt), 30u);
  EXPECT_EQ(usage_period_days(0), 1u);
  EXPECT_EQ(usage_period_days(7), 7u);
  EXPECT_EQ(usage_period_days(1000), 365u);
}

}  // namespace
}  // namespace usage_test
}  // namespace velmo
