// The fake model provider (fake_provider.hpp) as a program, for tests that run the whole program
// (velmo-call, the interface in the web engine):
//
//   fake_provider SCRIPT FOLDER
//
// SCRIPT is a JSON file {"replies": [reply, ...], "models": [...], "key": "..."}; each reply as
// scripted_reply_from_json reads it. The n-th model request (from 1) gets the n-th reply, streamed
// as the request's path asks: a path ending in "/messages" gets the Anthropic-style events, any
// other the chat-completion chunks. A request past the last reply gets status 500 with a message
// that says so. With "key", a request that carries it neither as x-api-key nor as a bearer token
// gets 401 in place of its reply. A GET of a path ending in "/models" answers {"data": models}.
// Each request's body is written whole to FOLDER/request-N.json before its reply starts.
//
// Prints "provider <base address>" on its first line (a base address for either format) and runs
// until SIGTERM or SIGINT.
#include "support/fake_provider.hpp"
#include "support/scripted_reply.hpp"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmo::testing::Answer;

struct Script {
  std::vector<velmo::testing::ScriptedReply> replies;
  json models = json::array();
  std::string key;
};

Script read_script(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream text;
  text << in.rdbuf();
  const json value = json::parse(text.str());
  Script script;
  for (const json& reply : value.at("replies")) script.replies.push_back(velmo::testing::scripted_reply_from_json(reply));
  script.models = value.value("models", json::array());
  script.key = value.value("key", "");
  return script;
}

void write_whole(const fs::path& path, const std::string& bytes) {
  const fs::path part = path.string() + ".part";
  std::ofstream(part, std::ios::binary) << bytes;
  fs::rename(part, path);
}

Answer error_answer(int status, const std::string& message) {
  return velmo::testing::json_answer(status, {{"type", "error"}, {"error", {{"type", "api_error"}, {"message", message}}}});
}

bool carries_key(const httplib::Request& request, const std::string& key) {
  return request.get_header_value("x-api-key") == key || request.get_header_value("Authorization") == "Bearer " + key;
}

Answer answer(const Script& script, const httplib::Request& request, std::size_t index) {
  if (!script.key.empty() && !carries_key(request, script.key)) return error_answer(401, "invalid API key");
  if (index >= script.replies.size())
    return error_answer(500, "fake provider: the script has no reply for request " + std::to_string(index + 1));
  const auto& reply = script.replies[index];
  Answer out;
  out.pieces = request.path.ends_with("/messages") ? velmo::testing::anthropic_stream(reply)
                                                   : velmo::testing::openai_stream(reply);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fake_provider SCRIPT FOLDER\n");
    return 2;
  }
  Script script;
  try {
    script = read_script(argv[1]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "fake_provider: %s: %s\n", argv[1], error.what());
    return 2;
  }
  const fs::path folder = argv[2];
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // the server's threads inherit the mask

  velmo::testing::FakeProvider provider(
      [&](const httplib::Request& request, std::size_t index) {
        write_whole(folder / ("request-" + std::to_string(index + 1) + ".json"), request.body);
        return answer(script, request, index);
      },
      script.models);
  std::printf("provider %s\n", provider.base().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop_signals, &signal);
  return 0;
}
