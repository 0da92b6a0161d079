// Reading replies, error bodies and durations as the MCP client's messages show them.
#include "mcp/mcp_jsonrpc.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmo {
namespace {

using nlohmann::json;

TEST(McpJsonRpc, ReplyResults) {
  struct Case {
    const char* reply;
    const char* result;  // the result as JSON text, or null when an error is expected
    const char* error;
  };
  // A present "error" wins over "result", even when it is null, while a null "result" still counts
  // as a result. The code is shown only if it is an integer that fits in 64 signed bits:
  // -9223372036854775808 appears, 18446744073709551615 and 1.5 do not. An empty message stays
  // empty instead of taking the general text.
  const Case cases[] = {
      {R"({"id":7,"result":{"a":1}})", R"({"a":1})", nullptr},
      {R"({"id":7,"result":null})", "null", nullptr},
      {R"({"id":7,"error":{"code":-32601,"message":"Method not found"}})", nullptr, "Method not found (-32601)"},
      {R"({"id":7,"error":{"code":5,"message":"x"},"result":{}})", nullptr, "x (5)"},
      {R"({"id":7,"error":"broken"})", nullptr, "ошибка JSON-RPC"},
      {R"({"id":7,"error":{"code":1.5}})", nullptr, "ошибка JSON-RPC"},
      {R"({"id":7,"error":{"code":18446744073709551615}})", nullptr, "ошибка JSON-RPC"},
      {R"({"id":7,"error":{"code":-9223372036854775808}})", nullptr, "ошибка JSON-RPC (-9223372036854775808)"},
      {R"({"id":7,"error":{"message":""}})", nullptr, ""},
      {R"({"id":7,"error":null,"result":{}})", nullptr, "ошибка JSON-RPC"},
      {R"({"id":7,"jsonrpc":"2.0"})", nullptr, "в ответе MCP нет result"},
      {R"({"id":8,"result":{}})", nullptr, "MCP прислал ответ с чужим id"},
      {R"({"id":"7","result":{}})", nullptr, "MCP прислал ответ с чужим id"},
      {R"({"id":7.0,"result":{}})", nullptr, "MCP прислал ответ с чужим id"},
      {R"({"result":{}})", nullptr, "MCP прислал ответ с чужим id"},
      {R"([{"id":7,"result":{}}])", nullptr, "MCP прислал ответ с чужим id"},
  };
  for (const Case& c : cases) {
    // Every row is read as the answer to request 7. The id must be that integer, so "7", 7.0, a
    // missing id and an array around a good reply are all refused.
    auto got = jsonrpc_result(json::parse(c.reply), 7);
    if (c.result) {
      ASSERT_TRUE(got) << c.reply << ": " << got.error();
      EXPECT_EQ(got->dump(), c.result) << c.reply;
    } else {
      ASSERT_FALSE(got) << c.reply;
      EXPECT_EQ(got.error(), c.error) << c.reply;
    }
  }
}

TEST(McpJsonRpc, BodyExcerptsAndSeconds) {
  std::string cyrillic;
  // Each letter takes two bytes in UTF-8, so this makes 10000 bytes. The expected first 8000 bytes
  // are 4000 whole letters.
  for (int i = 0; i < 5000; ++i) cyrillic += "я";
  struct Case {
    std::string body;
    std::string excerpt;
  };
  // Blank also covers the no-break space and the em space, and a byte that is not valid UTF-8
  // becomes U+FFFD.
  const Case cases[] = {
      {"", "пустой ответ"},
      {" \n\t\u00a0\u2003", "пустой ответ"},
      {" Unauthorized \n", "Unauthorized"},
      {cyrillic, cyrillic.substr(0, 8000)},
      {"\xff" "x", "\uFFFDx"},
  };
  // Prints just the first 20 bytes, so a failure of the long row stays readable.
  for (const Case& c : cases) EXPECT_EQ(http_body_excerpt(c.body), c.excerpt) << c.body.substr(0, 20);

  using std::chrono::milliseconds;
  // Trailing zeros and a bare decimal point are dropped: 1010 ms reads 1.01, and 60000 ms reads
  // 60.
  EXPECT_EQ(seconds_text(milliseconds(60000)), "60");
  EXPECT_EQ(seconds_text(milliseconds(1500)), "1.5");
  EXPECT_EQ(seconds_text(milliseconds(1)), "0.001");
  EXPECT_EQ(seconds_text(milliseconds(3600000)), "3600");
  EXPECT_EQ(seconds_text(milliseconds(1010)), "1.01");
}

TEST(McpJsonRpc, Messages) {
  // Keys come out in alphabetical order because nlohmann::json keeps objects sorted. Absent params
  // leave the key out altogether.
  EXPECT_EQ(jsonrpc_text(jsonrpc_request(1, "tools/list", std::nullopt)), R"({"id":1,"jsonrpc":"2.0","method":"tools/list"})");
  EXPECT_EQ(jsonrpc_text(jsonrpc_notification("notifications/initialized", json{{"b", "\n"}, {"a", 1}})),
            R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{"a":1,"b":"\n"}})");
  // The server's notification gets no answer; a request of it gets one with its own id.
  EXPECT_EQ(mcp_answer_server_request(json::parse(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})")),
            std::nullopt);
  // The server's id is a string here and must come back unchanged, type included.
  EXPECT_EQ(jsonrpc_text(*mcp_answer_server_request(json::parse(R"({"id":"s1","method":"ping"})"))),
            R"({"id":"s1","jsonrpc":"2.0","result":{}})");

  // A late reply, a notification and a server request disturb no waiting request.
  PendingReplies pending;
  // A fresh PendingReplies gives out id 1 first, which the messages below count on.
  auto [id, slot] = mcp_register_request(pending);
  mcp_deliver_response(pending, json::parse(R"({"id":1,"method":"ping"})"));
  // Nobody waits for id 2 yet, so this is dropped. It must not be kept for the request that gets
  // id 2 further down.
  mcp_deliver_response(pending, json::parse(R"({"id":2,"result":{}})"));
  mcp_deliver_response(pending, json::parse(R"({"id":1,"result":"ok"})"));
  // The reply is already in the slot, so the 30 seconds are only a ceiling.
  auto got = mcp_request_with_timeout(pending, id, slot, std::chrono::seconds(30));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "ok");

  auto [id2, slot2] = mcp_register_request(pending);
  EXPECT_EQ(id2, 2u);
  // Closes the table and fails whoever still waits, so the second request ends with the disconnect
  // text and not with a timeout.
  mcp_fail_pending(pending);
  EXPECT_FALSE(pending.open);
  EXPECT_EQ(mcp_request_with_timeout(pending, id2, slot2, std::chrono::seconds(30)).error(), "MCP-сервер отключился");
}

}  // namespace
}  // namespace velmo
