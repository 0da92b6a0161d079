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
  // The type_identity argument carries no data; it only tells read_record which record type to
  // build.
  return read_record(json::parse(text), std::type_identity<StartOptions>{});
}

TEST(StartOptionsReader, ReadsDefaultsWindowsAndRefusals) {
  // One accepted input: window is what context_window() must return, which can differ from the
  // number in the text.
  struct Case {
    std::string_view text;
    std::uint64_t window;
    bool vision;
  };
  // A context that is too small is not refused but replaced by the default: 8000 gives 128000,
  // while 16000 is used as it is. A null counts as an absent member, and unknown members are
  // ignored.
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
    // gtest evaluates the streamed message only when the assertion fails, so error() is not asked
    // of a successful result.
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

  // Wrong values are refused, not converted: 1.5 is not rounded and "да" is not taken as true. The
  // message names the value found and the type expected, and an array fails as a whole before any
  // member is read.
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

  // A reply may leave out the note altogether, and its answers are kept as the JSON that came,
  // whatever their shape.
  auto plan = read_record(json{{"decision", "allow"}, {"answers", {{"mode", "acceptEdits"}}}}, std::type_identity<Reply>{});
  ASSERT_TRUE(plan && plan->answers);
  EXPECT_EQ(**plan->answers, json({{"mode", "acceptEdits"}}));

  // Only the decision is required, and its absence is an error rather than an empty decision.
  EXPECT_EQ(read_record(json{{"note", "x"}}, std::type_identity<Reply>{}).error(), "missing field `decision`");
}

TEST(AgentEventText, TypeFirstThenTheMembersInOrder) {
  using namespace agent_event;
  // nlohmann's json sorts object keys, so inside an event this block is written with "text" before
  // "type", although the event's own members keep their fixed order. The quotes in the text check
  // the escaping.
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
      {Output{"c", "m", "t1", "хвост", 5000},
       R"({"type":"output","chatId":"c","msgId":"m","id":"t1","text":"хвост","skipped":5000})"},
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
  // The texts are compared as strings, since parsing them first would lose the order of the
  // members.
  for (const auto& [event, text] : cases) EXPECT_EQ(agent_event_text(event), text);
}

// The reply keeps the tail of each call's output, which agent_runs reports with the bytes left
// out before it; every piece goes to the host, which paces them.
TEST(StreamToolOutput, KeepsTheTailAndAnnouncesEveryPiece) {
  RecordingHost host;
  Guarded<LiveReply> live;
  stream_tool_output(live, "t1", host, "c", "m", std::string(199999, 'x'));
  // The kept output is limited to 200000 bytes: 199999 + 3 makes 200002, so the two oldest bytes
  // go, leaving 199997 of "x" followed by "abc".
  stream_tool_output(live, "t1", host, "c", "m", "abc");
  stream_tool_output(live, "t2", host, "c", "m", "new");
  const json state = live_reply_json(*live.lock());
  EXPECT_EQ(state["outputs"], json({{"t1", std::string(199997, 'x') + "abc"}, {"t2", "new"}}));
  // Only calls that lost something are listed; t2 has its own buffer, kept whole, and does not
  // appear.
  EXPECT_EQ(state["skipped"], json({{"t1", 2}}));
  std::vector<std::string> announced;
  // The host gets each piece in its full size, 199999, 3 and 3 bytes, because the limit applies to
  // the kept output and not to what is announced.
  for (const json& event : host.parsed()) announced.push_back(event["id"].get<std::string>() + ":" +
                                                             std::to_string(event["text"].get<std::string>().size()));
  EXPECT_EQ(announced, (std::vector<std::string>{"t1:199999", "t1:3", "t2:3"}));
}

// A stop leaves the calls that were running with a result that keeps their output; calls that
// have a result or never ran are left as they are.
TEST(StoppedCalls, KeepTheirOutputInAStoppedResult) {
  Guarded<LiveReply> live;
  const auto call = [](const char* id) { return json{{"type", "tool_use"}, {"id", id}, {"name", "Bash"}}; };
  {
    auto reply = live.lock();
    // Four calls in different states: "done" has its result, b1 will have output, a1 is marked as
    // running without output, and "later" has neither, which means that it never ran.
    reply->blocks = {call("done"), {{"type", "tool_result"}, {"tool_use_id", "done"}, {"content", "ok"}},
                     call("b1"), call("a1"), call("later")};
    // Output alone must not reopen a call: "done" has some, but its result is already there.
    reply->outputs["done"].append("old");
    reply->outputs["b1"].append(std::string(300000, 'y') + "конец\n");
    reply->running = "a1";
  }
  const std::vector<json> closed = close_stopped_calls(live);
  const std::string stopped_text = "Не выполнено: ответ остановили раньше.";
  // The last word takes 11 bytes, five letters of two bytes and a line break. Of the 300011 bytes
  // the last 200000 stay, that is 199989 of "y" and the word, and 100011 are reported as skipped.
  const std::string tail = std::string(200000 - std::string("конец\n").size(), 'y') + "конец\n";
  const std::vector<json> expected = {
      {{"type", "tool_result"}, {"tool_use_id", "b1"}, {"content", stopped_text}, {"is_error", true},
       {"meta", {{"stopped", true}, {"output", tail}, {"outputSkipped", 300000 + 11 - 200000}}}},
      {{"type", "tool_result"}, {"tool_use_id", "a1"}, {"content", stopped_text}, {"is_error", true},
       {"meta", {{"stopped", true}}}},
  };
  EXPECT_EQ(closed, expected);
  // Copied out so that the lock is released within the statement; close_stopped_calls needs the
  // same lock again below. The five blocks have grown by the two returned results, placed at the
  // end.
  const std::vector<json> blocks = live.lock()->blocks;
  ASSERT_EQ(blocks.size(), 7u);
  EXPECT_EQ(blocks[5], expected[0]);
  EXPECT_EQ(blocks[6], expected[1]);
  EXPECT_TRUE(close_stopped_calls(live).empty());  // closed once
}

TEST(SteeringNotes, BecomeNoteBlocksWithTheStepsReasoningOnTheFirst) {
  RecordingHost host;
  Guarded<LiveReply> live;
  // With no note waiting the reasoning is not stored either: nothing is added and nothing
  // announced.
  EXPECT_FALSE(take_steering_notes(host, live, "c", "m", "думаю", false));
  EXPECT_TRUE(host.events.empty());

  // 7000 characters of two bytes each, blanks around: the note keeps "…" and the last 6000.
  std::string reasoning;
  // The first 1000 letters differ from the other 6000, so the expected tail holds one letter only.
  // A limit counted in bytes would keep just 3000 of them.
  for (int i = 0; i < 7000; ++i) reasoning += i < 1000 ? "а" : "б";
  host.steering = {"первое", "второе"};
  // The blanks are removed before the cut; otherwise the final line break would take the place of
  // one of the 6000 characters.
  EXPECT_TRUE(take_steering_notes(host, live, "c", "m", "  " + reasoning + "\n", false));
  std::string tail;
  for (int i = 0; i < 6000; ++i) tail += "б";
  // The step's reasoning and the wrote flag go on the first note alone, so two notes taken
  // together do not repeat them, while in_reasoning is set on both.
  const std::vector<json> blocks = {
      {{"type", "note"}, {"text", "первое"}, {"reasoning", "…" + tail}, {"wrote", false}, {"in_reasoning", true}},
      {{"type", "note"}, {"text", "второе"}, {"in_reasoning", true}},
  };
  EXPECT_EQ(live.lock()->blocks, blocks);
  // One event per note, each carrying the block just as it is stored.
  ASSERT_EQ(host.events.size(), 2u);
  EXPECT_EQ(host.parsed()[1], json({{"type", "block"}, {"chatId", "c"}, {"msgId", "m"}, {"block", blocks[1]}}));

  // After text was written the note is not in the reasoning; without reasoning it is bare.
  host.steering = {"третье"};
  // Reasoning below the limit is kept whole, without the "…" in front.
  EXPECT_TRUE(take_steering_notes(host, live, "c", "m", "кратко", true));
  host.steering = {"четвёртое"};
  EXPECT_TRUE(take_steering_notes(host, live, "c", "m", std::nullopt, false));
  // Locked only after the last take_steering_notes, which adds its blocks to the same reply and
  // would otherwise wait for this lock.
  auto reply = live.lock();
  ASSERT_EQ(reply->blocks.size(), 4u);
  EXPECT_EQ(reply->blocks[2],
            json({{"type", "note"}, {"text", "третье"}, {"reasoning", "кратко"}, {"wrote", true}, {"in_reasoning", false}}));
  EXPECT_EQ(reply->blocks[3], json({{"type", "note"}, {"text", "четвёртое"}}));
}

}  // namespace
}  // namespace agent_run_test
