// llm_chat as the interface runs it: the program's own set-up (velmo-call), the provider's key
// in a private gnome-keyring, the reply from mock-llm.
#include "llm/mock_llm.hpp"
#include "support/private_session.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <sstream>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(LlmChatKeyring, AReplyStreamsToItsChannelAndACancelStopsAnother) {
  testing::TempDir tmp;
  testing::MockLlm mock(tmp.path());
  ASSERT_TRUE(mock.ready());
  const std::string text = "Привет! Это ответ модели, пришедший по кусочкам.";
  const json reply = testing::chat_completion(text, "local-model");
  // The body of the 401 that goes out unless the request carries the expected key, so a lost or
  // altered key shows up as a failed run.
  const json refused{{"error", {{"message", "Incorrect API key provided"}}}};
  // Only the key from the keyring is answered.
  mock.set_rules({testing::chat_completion_rule("@", 401, refused),
                  testing::chat_completion_rule("headers.authorization == 'Bearer mock-keyring-key-1'", 200, reply)},
                 7, 20);

  // dbus-run-session gives the script a session bus of its own that ends with it. The script's
  // arguments are the velmo-call binary, a directory inside the temporary one and the mock's base
  // address.
  rt::ProcessOptions options = testing::private_session(
      tmp, {"dbus-run-session", "--", "sh", (testing::source_dir() / "tests/model_chat/llm_chat_keyring.sh").string(),
            (testing::build_dir() / "tools/velmo-call/velmo-call").string(), (tmp / "velmo").string(),
            mock.url("/v1")});
  // Keeps a VELMO_HOME set outside the test from reaching the child process.
  options.env_remove.push_back("VELMO_HOME");
  auto run = rt::run_collect(options, {}, {.time_limit = std::chrono::seconds(90)});
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(run->status.success()) << run->out << run->err;

  std::map<std::string, json> answers;
  std::map<std::string, std::vector<json>> channels;
  std::istringstream out(run->out);
  for (std::string line; std::getline(out, line);) {
    // With exceptions off, a line that is not JSON parses to a discarded value, which is_object()
    // rejects, so other output between the messages is skipped.
    json message = json::parse(line, nullptr, false);
    if (!message.is_object()) continue;
    if (message.value("kind", "") == "answer") answers[message.value("id", "")] = message;
    if (message.contains("channel") && message.contains("message"))
      channels[message["channel"].get<std::string>()].push_back(message["message"]);
  }
  for (const char* id : {"save", "chat", "stopped", "cancel"}) {
    EXPECT_TRUE(answers[id].value("ok", false)) << id << ": " << run->out;
    // The reply's text travels on the channel, so the chat and cancel calls answer null; the value
    // of "save" is left unchecked.
    if (std::string(id) != "save") {
      EXPECT_EQ(answers[id]["value"], nullptr) << id;
    }
  }

  const std::vector<json>& streamed = channels["c1"];
  // More than two events means at least two deltas before the closing one, so the text really came
  // in pieces.
  ASSERT_GT(streamed.size(), 2u) << run->out;
  std::string joined;
  for (std::size_t i = 0; i + 1 < streamed.size(); ++i) {
    EXPECT_EQ(streamed[i]["type"], "delta") << streamed[i];
    joined += streamed[i].value("text", "");
  }
  EXPECT_EQ(joined, text);
  EXPECT_EQ(streamed.back(), (json{{"type", "done"}, {"stopReason", "stop"}}));

  const std::vector<json>& stopped = channels["c2"];
  ASSERT_FALSE(stopped.empty()) << run->out;
  EXPECT_EQ(stopped.back(), (json{{"type", "done"}, {"stopReason", "cancelled"}}));
  // No closing event may come before the last one. A cancel that wins the race against the first
  // piece leaves no delta, and the loop then checks nothing.
  for (std::size_t i = 0; i + 1 < stopped.size(); ++i) EXPECT_EQ(stopped[i]["type"], "delta");
}

}  // namespace
}  // namespace velmo
