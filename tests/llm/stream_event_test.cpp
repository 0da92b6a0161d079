/*
 * Checks how reply events travel from a model's reply to the page. A StreamEvent variant is turned
 * into compact JSON text and sent over a page channel, which reports whether the sink took it.
 * Before that, split_think_tags moves text inside think tags from visible deltas to reasoning, and
 * its ThinkSplitter carries held text from one call to the next, so pieces have to be fed in order
 * to the same object. The remaining tests cover the helpers that turn content blocks, tool input,
 * search results and errors into events or text.
 */
#include "llm/stream_event.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/invoke.hpp"
#include "llm/reply_blocks.hpp"

namespace velmo {
namespace {

using nlohmann::json;

TEST(StreamEventJson, WritesEachVariantTypeFirst) {
  const std::pair<StreamEvent, std::string> cases[] = {
      {ev::Delta{"a\"b\\c\n\x01 ж"}, R"({"type":"delta","text":"a\"b\\c\n\u0001 ж"})"},
      {ev::Reasoning{"r\t"}, R"({"type":"reasoning","text":"r\t"})"},
      {ev::Recast{"all"}, R"({"type":"recast","text":"all"})"},
      {ev::Signature{"sig"}, R"({"type":"signature","signature":"sig"})"},
      {ev::ToolUse{"t1", "read", share_json(json{{"path", "/a"}, {"n", 1}})},
       R"({"type":"toolUse","id":"t1","name":"read","input":{"n":1,"path":"/a"}})"},
      {ev::Server{share_json(json{{"type", "redacted_thinking"}, {"data", "x"}})},
       R"({"type":"server","block":{"data":"x","type":"redacted_thinking"}})"},
      {ev::Sources{{{"Т", "https://a"}, {"https://b", "https://b"}}},
       R"({"type":"sources","items":[{"title":"Т","url":"https://a"},{"title":"https://b","url":"https://b"}]})"},
      {ev::Usage{35, 18446744073709551615u}, R"({"type":"usage","input":35,"output":18446744073709551615})"},
      {ev::Context{0}, R"({"type":"context","tokens":0})"},
      {ev::Done{}, R"({"type":"done","stopReason":null})"},
      {ev::Done{"end_turn"}, R"({"type":"done","stopReason":"end_turn"})"},
      {ev::Error{"Провайдер прервал ответ: x"}, R"({"type":"error","message":"Провайдер прервал ответ: x"})"},
  };
  // The texts are compared as strings, not parsed, so member order and escaping count too.
  for (const auto& [event, text] : cases) EXPECT_EQ(stream_event_json_text(event), text);
}

// Keeps what the channel was sent.
struct RecordingSink : desktop::PageChannelSink {
  bool open = true;
  std::vector<std::string> sent;
  // A closed sink drops the message and returns false, which is the result stream_event_json must
  // hand back to its caller.
  bool send_text(const std::string&, std::string message_json) override {
    if (open) sent.push_back(std::move(message_json));
    return open;
  }
};

TEST(StreamEventJson, SendsTheTextOnTheChannelAndReportsAClosedOne) {
  auto sink = std::make_shared<RecordingSink>();
  const desktop::PageChannel channel(sink, "7");
  EXPECT_TRUE(stream_event_json(channel, ev::Done{}));
  sink->open = false;
  // The refused delta must not be recorded either, so the list below holds just the earlier Done.
  EXPECT_FALSE(stream_event_json(channel, ev::Delta{"x"}));
  EXPECT_EQ(sink->sent, std::vector<std::string>{R"({"type":"done","stopReason":null})"});
}

// Events written short for the table: D"x", R"x", C"x" (recast), U (usage), S (sources), E (done).
std::string short_form(const StreamEvent& e) {
  // The numbers are positions in the StreamEvent variant. If its alternatives are reordered,
  // std::get throws on a mismatch or an event gets the wrong letter, so change both together.
  // Kinds without a letter fall back to their full JSON.
  switch (e.index()) {
  case 0: return "D\"" + std::get<ev::Delta>(e).text + "\"";
  case 1: return "R\"" + std::get<ev::Reasoning>(e).text + "\"";
  case 2: return "C\"" + std::get<ev::Recast>(e).text + "\"";
  case 6: return "S";
  case 7: return "U";
  case 9: return "E";
  default: return stream_event_json_text(e);
  }
}

// U, S and E match only as whole strings, so a delta with exactly such a text cannot be written in
// the table. The figures in U and S are lost again in short_form: the table checks where these
// events come, not what they hold.
StreamEvent from_short(const std::string& s) {
  if (s == "U") return ev::Usage{1, 2};
  if (s == "S") return ev::Sources{{{"t", "u"}}};
  if (s == "E") return ev::Done{};
  return ev::Delta{s};
}

// A tag may be cut anywhere, so a possible beginning is held back: "  <th" alone gives nothing,
// and a following "ink>a" gives reasoning "a". A closing tag without an opening one turns what was
// shown into reasoning: after "ab", the piece "c</think>d" gives recast "ab", reasoning "c", delta
// "d". An opening tag counts only at the start of the reply, and a closing tag after an open
// backtick stays text. Usage leaves held text waiting, while sources and the end release it first.
TEST(SplitThinkTags, MovesThinkTagsOutOfTheVisibleText) {
  struct Case {
    std::vector<std::string> in; // Delta texts, or U, S, E
    std::vector<std::string> out;
  } cases[] = {
      {{"<thi", "nk>x</th", "ink> y"}, {R"(R"x")", R"(D"y")"}},
      {{"  <th", "ink>a", "E"}, {R"(R"a")", "E"}},
      {{"  <th"}, {}},
      {{"  <thx"}, {R"(D"  <thx")"}},
      {{"ab", "c</think>d"}, {R"(D"ab")", R"(C"ab")", R"(R"c")", R"(D"d")"}},
      {{"</think>hi"}, {R"(D"hi")"}},
      {{"```\n", "</think>x"}, {"D\"```\n\"", R"(D"</think>x")"}},
      {{"``", "`\n", "</think>x"}, {R"(D"``")", "D\"`\n\"", R"(D"</think>x")"}}, // a mark split across pieces
      {{"````\n", "</think>x"}, {"D\"````\n\"", "C\"````\n\"", R"(D"x")"}}, // four backticks are two marks
      {{"see `", "</think>`"}, {R"(D"see `")", R"(D"</think>`")"}},
      {{"a <think> b", "c</think>d"}, {R"(D"a <think> b")", R"(D"c</think>d")"}},
      {{"ab</th", "U", "x"}, {R"(D"ab")", "U", R"(D"</thx")"}},
      {{"ab</th", "S", "E"}, {R"(D"ab")", "S", R"(D"</th")", "E"}},
      {{"</think>", "<think>z"}, {R"(D"<think>z")"}},
      {{"<think>never closed", "E"}, {R"(R"never closed")", "E"}},
      {{"<think>a</thi", "E"}, {R"(R"a")", R"(R"</thi")", "E"}},
      {{"<think>a</think>\n\n b</think>c"}, {R"(R"a")", R"(D"b</think>c")"}},
      {{"x", "y </think>z"}, {R"(D"x")", R"(C"x")", R"(R"y ")", R"(D"z")"}},
      {{"\xC2\xA0<think>q"}, {R"(R"q")"}}, // a no-break space is white space too
  };
  for (const auto& c : cases) {
    // The splitter remembers held text and open tags, so each case needs a new one.
    ThinkSplitter splitter;
    std::vector<std::string> out;
    // One piece may give no event or several; the expected list joins the results of all calls.
    for (const auto& piece : c.in)
      for (const auto& e : split_think_tags(splitter, from_short(piece))) out.push_back(short_form(e));
    EXPECT_EQ(out, c.out) << ::testing::PrintToString(c.in);
  }
}

TEST(SplitThinkTags, PassesOtherEventsAndFlushesBeforeEndingOnes) {
  ThinkSplitter splitter;
  EXPECT_TRUE(split_think_tags(splitter, ev::Delta{"<thi"}).empty());
  // The held "<thi" can no longer become a tag once a tool call arrives, so it comes out as a
  // delta ahead of the call.
  const auto out = split_think_tags(splitter, ev::ToolUse{"t", "n", share_json(json::object())});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(short_form(out[0]), R"(D"<thi")");
  EXPECT_EQ(out[1].index(), 4u);
  // Nothing is held after that flush, so the signature comes through alone.
  EXPECT_EQ(split_think_tags(splitter, ev::Signature{"s"}).size(), 1u);
}

TEST(ReplyBlocks, ReadContentBlockShapes) {
  EXPECT_EQ(stream_event_json_text(*event_from_content_block(json{{"type", "text"}, {"text", "x"}})),
            R"({"type":"delta","text":"x"})");
  EXPECT_EQ(stream_event_json_text(*event_from_content_block(json{{"type", "thinking"}, {"thinking", "t"}})),
            R"({"type":"reasoning","text":"t"})");
  // Empty text, an unknown block type and a value that is not an object all give no event.
  EXPECT_FALSE(event_from_content_block(json{{"type", "text"}, {"text", ""}}));
  EXPECT_FALSE(event_from_content_block(json{{"type", "image"}}));
  EXPECT_FALSE(event_from_content_block(json("text")));

  EXPECT_EQ(error_event_from_json(json(" плохо \n")), "плохо");
  EXPECT_EQ(error_event_from_json(json{{"message", "m"}, {"type", "x"}}), "m");
  // A message that is not a string is not used; the whole object is shown as JSON instead.
  EXPECT_EQ(error_event_from_json(json{{"message", 5}}), R"({"message":5})");
  EXPECT_EQ(error_event_from_json(json(nullptr)), "null");

  EXPECT_FALSE(sources_from_search_result(json{{"content", json::array({json{{"title", "no url"}}})}}));
  EXPECT_FALSE(sources_from_search_result(json{{"content", "x"}}));

  const json given = {{"a", 1}};
  // Streamed text wins over the given input, blank text falls back to it, and without a usable
  // object from either the result is an empty object.
  EXPECT_EQ(tool_input_from_json(R"( {"b":2} )", &given), (json{{"b", 2}}));
  EXPECT_EQ(tool_input_from_json("  ", &given), given);
  EXPECT_EQ(tool_input_from_json("", nullptr), json::object());
  const json not_object = json::array();
  EXPECT_EQ(tool_input_from_json("", &not_object), json::object());
  // Text that does not parse, or parses to something other than an object, is kept trimmed under
  // __invalid_json. It is cut at 2000 characters with an ellipsis, as the 2500 letters below show.
  EXPECT_EQ(tool_input_from_json(" {\"b\": ", nullptr), (json{{"__invalid_json", "{\"b\":"}}));
  EXPECT_EQ(tool_input_from_json("\"s\"", nullptr), (json{{"__invalid_json", "\"s\""}}));
  const std::string long_text(2500, 'x');
  EXPECT_EQ(tool_input_from_json(long_text, nullptr)["__invalid_json"], std::string(2000, 'x') + "…");

  // Plain strings and string text members are joined without a separator; the numeric text, the 5
  // and the image are skipped.
  const json parts = json::array({"a", json{{"text", "b"}}, json{{"text", 1}}, 5, json{{"type", "image"}}});
  EXPECT_EQ(tool_result_text(&parts), "ab");
  const json text = "t";
  EXPECT_EQ(tool_result_text(&text), "t");
  const json number = 1;
  EXPECT_EQ(tool_result_text(&number), "");
  EXPECT_EQ(tool_result_text(nullptr), "");
}

TEST(ReplyBlocks, ServiceErrorsAreWordedForItsUsers) {
  struct Case {
    std::string message;
    std::string shown;
    bool expired;
  };
  // A 401 gets a sign-in message and sets the flag. Otherwise the text after the first ": " is
  // shown, so "429: лимит: подождите" keeps its second colon, and a message with no such text
  // stays whole.
  for (const Case& c : std::initializer_list<Case>{
           {"Провайдер ответил ошибкой 401: ключ не подошёл", "Вход в Вельмо истёк — войдите снова (внизу слева)", true},
           {"Провайдер ответил ошибкой 429: лимит: подождите", "лимит: подождите", false},
           {"Провайдер ответил ошибкой 500", "Провайдер ответил ошибкой 500", false},
           {"Провайдер не отвечает", "Провайдер не отвечает", false},
       }) {
    // Reset for each case, or the true set by the 401 would carry over into the next ones.
    bool expired = false;
    StreamEvent event = humanize_llm_error(ev::Error{c.message}, expired);
    EXPECT_EQ(std::get<ev::Error>(event).message, c.shown);
    EXPECT_EQ(expired, c.expired) << c.message;
  }
  bool expired = false;
  // Only error events are reworded; reply text that happens to quote a 401 must pass unchanged.
  StreamEvent delta = humanize_llm_error(ev::Delta{"Провайдер ответил ошибкой 401"}, expired);
  EXPECT_EQ(std::get<ev::Delta>(delta).text, "Провайдер ответил ошибкой 401");
  EXPECT_FALSE(expired);
}

TEST(ReplyBlocks, SmallTextHelpers) {
  // A blank page counts as HTML, no-break spaces included, but a tag further on in the text does
  // not make it so.
  for (std::string_view page : {"", " \n\u00A0 ", "  <html>", "<!DOCTYPE html>"}) EXPECT_TRUE(looks_like_html(page)) << page;
  for (std::string_view body : {"{\"error\":1}", "Bad gateway <b>"}) EXPECT_FALSE(looks_like_html(body)) << body;

  std::string text = "ответ и мысли";
  strip_suffix_in_place(text, " и мысли");
  EXPECT_EQ(text, "ответ");
  strip_suffix_in_place(text, "другое");
  EXPECT_EQ(text, "ответ");

  EXPECT_EQ(sanitize_tool_name("read_file-2"), "read_file-2");
  // One underscore stands for each character, not each byte: three Cyrillic letters and a space
  // give four. Invalid bytes are replaced one by one.
  EXPECT_EQ(sanitize_tool_name("мой tool.x"), "____tool_x");
  EXPECT_EQ(sanitize_tool_name("a\xFF\xFE" "b"), "a__b");
}

} // namespace
} // namespace velmo
