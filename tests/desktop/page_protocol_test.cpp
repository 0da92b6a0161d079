/*
 * Checks the messages between a page and the program in both directions. Text from the page goes
 * through parse_call, which gives an id, a command and a payload that is either JSON or raw bytes
 * with headers, or else an error that carries the id when one could be read. Text for the page
 * comes from the answer, event and channel builders, and is parsed back or compared byte for byte.
 * The tests share no state.
 */
#include "desktop/page_protocol.hpp"

#include <gtest/gtest.h>

namespace {

using namespace desktop::protocol;
using nlohmann::json;

TEST(PageProtocol, ReadsCallsWithJsonOrRawPayloads) {
  auto plain = parse_call(R"({"id":7,"cmd":"git_status","payload":{"root":"/src"}})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->id, 7u);
  EXPECT_EQ(plain->command, "git_status");
  EXPECT_FALSE(plain->payload.is_raw());
  EXPECT_EQ(plain->payload.json(), json({{"root", "/src"}}));

  // A call without a payload reads as an empty object, not as null.
  auto bare = parse_call(R"({"id":1,"cmd":"ui_ready"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->payload.json(), json::object());

  // The length is given because the first byte is NUL: built from the bare literal, the string
  // would be empty and the round trip would prove nothing.
  desktop::RawBody body{std::string("\x00\x01\xff bytes", 9), {{"x-name", "a%20b.png"}}};
  auto raw = parse_call(encode_raw_call(3, "upload_data", body));
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->payload.is_raw());
  EXPECT_EQ(raw->payload.raw()->bytes, body.bytes);
  // Header values pass through unchanged; the percent escape is not decoded here.
  EXPECT_EQ(raw->payload.raw()->headers.at("x-name"), "a%20b.png");

  // An empty "raw" still makes a raw payload, and header names are found in lower case however the
  // page wrote them.
  auto upper = parse_call(R"({"id":2,"cmd":"upload_data","raw":"","headers":{"X-Mime":"text/plain"}})");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->payload.raw()->headers.at("x-mime"), "text/plain");
}

TEST(PageProtocol, MalformedCallsSayWhetherTheyCanBeAnswered) {
  struct Case {
    const char* text;
    bool answerable;
  };
  // The split is whether a usable id was read: a missing, negative or string id leaves nobody to
  // answer, while a bad command, body or header after a good id can be reported to the caller.
  const Case cases[] = {
      {"not json", false},
      {"[1,2]", false},
      {R"({"cmd":"x"})", false},
      {R"({"id":-1,"cmd":"x"})", false},
      {R"({"id":"7","cmd":"x"})", false},
      {R"({"id":7})", true},
      {R"({"id":7,"cmd":5})", true},
      {R"({"id":7,"cmd":"x","raw":"%%%"})", true},
      {R"({"id":7,"cmd":"x","raw":"AAAA","headers":{"x-name":1}})", true},
  };
  for (const auto& c : cases) {
    auto parsed = parse_call(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().id.has_value(), c.answerable) << c.text;
  }
}

// Too deep or too long: refused with the reason, answered when the id can be found.
TEST(PageProtocol, MessagesBeyondTheBoundsAreRefusedClearly) {
  const std::string deep = std::string(20'000, '[') + std::string(20'000, ']');
  struct Case {
    std::string text;
    std::optional<std::uint64_t> id;
    std::string error;
  };
  // In the first two cases the id stands before the deep payload, and the error names the command
  // and the member. The last has only brackets, so there is neither to name.
  const Case cases[] = {
      {R"({"id":5,"cmd":"settings_set","payload":{"patch":)" + deep + "}}", 5,
       "command settings_set: \"payload\" nests deeper than 256 levels"},
      {R"({"cmd":"x","id":6,"payload":)" + deep + "}", 6, "command x: \"payload\" nests deeper than 256 levels"},
      {deep, std::nullopt, "the message nests deeper than 256 levels"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_call(c.text);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error().id, c.id) << c.error;
    EXPECT_EQ(parsed.error().text, c.error);
  }
  // One message over the size (a raw body of the largest size is well below it).
  std::string huge = R"({"id":7,"cmd":"upload_data","raw":")";
  // The filler alone is as long as the limit, so the 37 bytes of envelope around it take the
  // message over. The id is still expected back.
  huge.append(kPageMessageMaxBytes, 'A').append("\"}");
  auto too_long = parse_call(huge);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().id, 7u);
  EXPECT_EQ(too_long.error().text, "the message is longer than 100663296 bytes");

  // With the message's own object around them, 255 arrays make 256 levels, the deepest nesting
  // accepted.
  std::string deepest = std::string(255, '[') + std::string(255, ']');
  auto at_the_limit = parse_call(R"({"id":1,"cmd":"x","payload":)" + deepest + "}");
  ASSERT_TRUE(at_the_limit) << at_the_limit.error().text;
  EXPECT_EQ(at_the_limit->payload.json(), json::parse(deepest));
}

TEST(PageProtocol, MessagesToThePageAreJsonWithTheirKind) {
  // Parsed before comparing, so member order does not matter here. The flag decides whether the
  // second part goes out as "value" or as "error".
  EXPECT_EQ(json::parse(answer_message(4, {true, {{"a", 1}}})),
            json({{"kind", "answer"}, {"id", 4}, {"ok", true}, {"value", {{"a", 1}}}}));
  EXPECT_EQ(json::parse(answer_message(4, {false, "нет"})),
            json({{"kind", "answer"}, {"id", 4}, {"ok", false}, {"error", "нет"}}));
  EXPECT_EQ(json::parse(event_message("auth:changed", "null")),
            json({{"kind", "event"}, {"event", "auth:changed"}, {"payload", nullptr}}));
  EXPECT_EQ(json::parse(channel_message("c1", "5")), json({{"kind", "channel"}, {"channel", "c1"}, {"message", 5}}));
  // Payloads given as text go in as they stand, member order included.
  EXPECT_EQ(channel_message("c\"1", R"({"type":"delta","a":1})"),
            R"({"kind":"channel","channel":"c\"1","message":{"type":"delta","a":1}})");
  // The envelope's start, then the message and "}", is the whole message.
  for (const std::string_view channel : {"c1", "c\"1", "канал", "a\\b\n"}) {
    // The names hold a quote, a backslash, a newline and non-ASCII letters, so both ways of
    // writing the envelope must escape alike.
    std::string written;
    append_channel_message_start(written, channel);
    written += R"({"a":1})";
    written += '}';
    EXPECT_EQ(written, channel_message(channel, R"({"a":1})")) << channel;
  }
  // Text that is not UTF-8 never stops a message from being written.
  EXPECT_NO_THROW(json::parse(answer_message(1, {true, std::string("\xff\xfe")})));
  // An answer's value is written byte for byte as json_text writes it.
  json value = {{"b", {1, -2, 2.5, 1e300, nullptr, true, json::array(), json::object()}},
                {"a", "quote \" slash \\ line\n tab\t bell\x07 del\x7f юникод"},
                {"ключ\n", std::string("bad \xff\xfe bytes")},
                {std::string("k\xff"), {{"nested", {{"x", ""}}}}}};
  // Compared as text, since parsing would hide a different escape or member order.
  EXPECT_EQ(answer_message(7, {true, value}), R"({"kind":"answer","id":7,"ok":true,"value":)" + json_text(value) + "}");
}

} // namespace
