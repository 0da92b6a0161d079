// The run's records and operations: the readers of a turn's options and of the user's answer,
// the "agent" event texts, the capped live output of a tool call and the steering notes.
#include "agent/mod/agent_events.hpp"
#include "agent/mod/agent_run.hpp"
#include "agent/mod/turn_host.hpp"
#include "recording_host.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace agent_run_test {
namespace {

using namespace velmo;
using velmo::testing::RecordingHost;
using nlohmann::json;

// The options as the page's JSON text gives them (a whole number from 0 up reads as unsigned).
Result<StartOptions> read_options(std::string_view text) {
  return read_record(json::parse(text), std::type_identity<StartOptions>{});
}

TEST(StartOptionsReader, ReadsDefaultsWindowsAndRefusals) {
  struct Case {
    std::string_view text;
    std::uint64_t window;
    bool vision;
  };
  const Case read[] = {
      {R"({})", 128000, false},
      {R"({"context": 8000})", 128000, false},
      {R"({"context": 16000})", 16000, false},
      {R"({"context": 200000})", 200000, false},
      {R"({"vision": null, "context": null})", 128000, false},
      {R"({"vision": true, "other": "ignored"})", 128000, true},
  };
  for (const auto& c : read) {
    auto options = read_options(c.text);
    ASSERT_TRUE(options) << c.text << ": " << options.error();
    EXPECT_EQ(options->context_window(), c.window) << c.text;
    EXPECT_EQ(options->vision, c.vision) << c.text;
  }

  auto full = read_options(R"({"reasoning": true, "webSearch": false, "mode": "plan", "system": "кратко", "compact": ""})");
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->reasoning);
  EXPECT_FALSE(full->webSearch);
  EXPECT_EQ(full->mode, "plan");
  EXPECT_EQ(full->system, "кратко");
  EXPECT_EQ(full->compact, "");

  const std::pair<std::string_view, std::string> refused[] = {
      {R"({"context": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"context": 1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"vision": "да"})", "invalid type: string \"да\", expected a boolean"},
      {R"({"mode": 1})", "invalid type: integer `1`, expected a string"},
      {R"([])", "invalid type: sequence, expected struct StartOptions"},
  };
  for (const auto& [text, message] : refused) {
    auto options = read_options(text);
    ASSERT_FALSE(options) << text;
    EXPECT_EQ(options.error(), message) << text;
  }
}

TEST(ReplyReader, NullNoteAndAnswersAreAbsent) {
  auto reply = read_record(json{{"decision", "allow"}, {"note", nullptr}, {"answers", nullptr}},
                           std::type_identity<Reply>{});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->decision, "allow");
  EXPECT_FALSE(reply->note);
  EXPECT_FALSE(reply->answers);

  auto plan = read_record(json{{"decision", "allow"}, {"answers", {{"mode", "acceptEdits"}}}}, std::type_identity<Reply>{});
  ASSERT_TRUE(plan && plan->answers);
  EXPECT_EQ(**plan->answers, json({{"mode", "acceptEdits"}}));

  EXPECT_EQ(read_record(json{{"note", "x"}}, std::type_identity<Reply>{}).error(), "missing field `decision`");
}

TEST(AgentEventText, TypeFirstThenTheMembersInOrder) {
  using namespace agent_event;
  const json block = {{"type", "text"}, {"text", "привет \"мир\""}};
  const std::pair<AgentEvent, std::string> cases[] = {
      {Start{"c", "m"}, R"({"type":"start","chatId":"c","msgId":"m"})"},
      {Delta{"c", "m", "a\nb"}, R"({"type":"delta","chatId":"c","msgId":"m","text":"a\nb"})"},
      {Reasoning{"c", "m", "r"}, R"({"type":"reasoning","chatId":"c","msgId":"m","text":"r"})"},
      {Recast{"c", "m", "t"}, R"({"type":"recast","chatId":"c","msgId":"m","text":"t"})"},
      {Block{"c", "m", block},
       R"({"type":"block","chatId":"c","msgId":"m","block":{"text":"привет \"мир\"","type":"text"}})"},
      {Running{"c", "m", "t1"}, R"({"type":"running","chatId":"c","msgId":"m","id":"t1"})"},
      {Output{"c", "m", "t1", "ok\t"}, R"({"type":"output","chatId":"c","msgId":"m","id":"t1","text":"ok\t"})"},
      {Ask{"c", "m", json{{"id", "q1"}, {"tool", "Bash"}}},
       R"({"type":"ask","chatId":"c","msgId":"m","request":{"id":"q1","tool":"Bash"}})"},
      {Answered{"c", "m", "q1"}, R"({"type":"answered","chatId":"c","msgId":"m","id":"q1"})"},
      {Todos{"c", json::array({"шаг"})}, R"({"type":"todos","chatId":"c","todos":["шаг"]})"},
      {Mode{"c", PermissionMode::accept_edits}, R"({"type":"mode","chatId":"c","mode":"acceptEdits"})"},
      {Usage{"c", "m", 1, 2, 18446744073709551615u},
       R"({"type":"usage","chatId":"c","msgId":"m","input":1,"output":2,"context":18446744073709551615})"},
      {End{"c", "m", "done", std::nullopt, {}},
       R"({"type":"end","chatId":"c","msgId":"m","status":"done","error":null,"notes":[]})"},
      {End{"c", "m", "error", "сбой", {"ещё", "и это"}},
       R"({"type":"end","chatId":"c","msgId":"m","status":"error","error":"сбой","notes":["ещё","и это"]})"},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(agent_event_text(event), text);
}

TEST(StreamToolOutput, KeepsPiecesBelowTheCapAndAnnouncesEveryPiece) {
  RecordingHost host;
  Guarded<LiveReply> live;
  live.lock()->outputs["t1"] = std::string(199999, 'x');
  stream_tool_output(live, "t1", host, "c", "m", "abc");
  stream_tool_output(live, "t1", host, "c", "m", "def");
  stream_tool_output(live, "t2", host, "c", "m", "new");
  {
    auto reply = live.lock();
    EXPECT_EQ(reply->outputs["t1"], std::string(199999, 'x') + "abc");
    EXPECT_EQ(reply->outputs["t2"], "new");
  }
  const std::vector<json> expected = {
      {{"type", "output"}, {"chatId", "c"}, {"msgId", "m"}, {"id", "t1"}, {"text", "abc"}},
      {{"type", "output"}, {"chatId", "c"}, {"msgId", "m"}, {"id", "t1"}, {"text", "def"}},
      {{"type", "output"}, {"chatId", "c"}, {"msgId", "m"}, {"id", "t2"}, {"text", "new"}},
  };
  EXPECT_EQ(host.parsed(), expected);
}

TEST(SteeringNotes, BecomeNoteBlocksWithTheStepsReasoningOnTheFirst) {
  RecordingHost host;
  Guarded<LiveReply> live;
  EXPECT_FALSE(take_steering_notes(host, live, "c", "m", "думаю", false));
  EXPECT_TRUE(host.events.empty());

  // 7000 characters of two bytes each, blanks around: the note keeps "…" and the last 6000.
  std::string reasoning;
  for (int i = 0; i < 7000; ++i) reasoning += i < 1000 ? "а" : "б";
  host.steering = {"первое", "второе"};
  EXPECT_TRUE(take_steering_notes(host, live, "c", "m", "  " + reasoning + "\n", false));
  std::string tail;
  for (int i = 0; i < 6000; ++i) tail += "б";
  const std::vector<json> blocks = {
      {{"type", "note"}, {"text", "первое"}, {"reasoning", "…" + tail}, {"wrote", false}, {"in_reasoning", true}},
      {{"type", "note"}, {"text", "второе"}, {"in_reasoning", true}},
  };
  EXPECT_EQ(live.lock()->blocks, blocks);
  ASSERT_EQ(host.events.size(), 2u);
  EXPECT_EQ(host.parsed()[1], json({{"type", "block"}, {"chatId", "c"}, {"msgId", "m"}, {"block", blocks[1]}}));

  // After text was written the note is not in the reasoning; without reasoning it is bare.
  host.steering = {"третье"};
  EXPECT_TRUE(take_steering_notes(host, live, "c", "m", "кратко", true));
  host.steering = {"четвёртое"};
  EXPECT_TRUE(take_steering_notes(host, live, "c", "m", std::nullopt, false));
  auto reply = live.lock();
  ASSERT_EQ(reply->blocks.size(), 4u);
  EXPECT_EQ(reply->blocks[2],
            json({{"type", "note"}, {"text", "третье"}, {"reasoning", "кратко"}, {"wrote", true}, {"in_reasoning", false}}));
  EXPECT_EQ(reply->blocks[3], json({{"type", "note"}, {"text", "четвёртое"}}));
}

}  // namespace
}  // namespace agent_run_test
