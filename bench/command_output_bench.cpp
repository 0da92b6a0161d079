// A command that prints 100 MB (`yes | head -c 100000000`) run by the agent's Bash tool in a whole
// turn on the program's headless start, against an in-process fake provider: how many "output"
// events reach the page and what they carry, the time the command took inside the turn and the
// turn's own time, beside the same command run alone with its output read through a pipe in
// 16 KiB reads, as the tool reads it. A plain program: it prints one table of figures.
//
// Usage: command_output_bench [BYTES]   (default 100000000)
#include "agent/mod/agent.hpp"
#include "localchats/chat_records.hpp"
#include "localchats/local_chats.hpp"
#include "startup/startup_fixture.hpp"
#include "support/fake_provider.hpp"
#include "support/scripted_reply.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string command_for(std::uint64_t bytes) { return fmt::format("yes | head -c {}", bytes); }

// The command alone: its output read through a pipe, 16 KiB a read, until it ends.
double command_alone(const std::string& command, std::uint64_t& read) {
  const auto started = Clock::now();
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  std::vector<char> buffer(16 * 1024);
  read = 0;
  for (;;) {
    const ssize_t got = ::read(fileno(pipe), buffer.data(), buffer.size());
    if (got <= 0) break;
    read += static_cast<std::uint64_t>(got);
  }
  pclose(pipe);
  return seconds(Clock::now() - started);
}

struct Heard {
  std::mutex mutex;
  std::uint64_t events = 0;
  std::uint64_t bytes = 0;    // the texts the output events carried
  std::uint64_t skipped = 0;  // the bytes they said were left out
  std::optional<Clock::time_point> first, last, result, end;
};

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t bytes = argc > 1 ? std::stoull(argv[1]) : 100000000;
  const std::string command = command_for(bytes);

  std::uint64_t alone_read = 0;
  const double alone = command_alone(command, alone_read);

  velmo::testing::StartedProgram program;
  if (!program.started()) {
    fmt::print(stderr, "the program did not start: {}\n", program.start_error().value_or(""));
    return 1;
  }
  velmo::testing::FakeProvider provider(
      {velmo::testing::Answer{.pieces = velmo::testing::anthropic_stream({.calls = {{"b1", "Bash", {{"command", command}}}}})},
       velmo::testing::Answer{.pieces = velmo::testing::anthropic_stream({.text = "Готово."})}});
  program.ok("provider_save", {{"provider", {{"id", "p"}, {"name", "Fake"}, {"format", "anthropic"}, {"baseUrl", provider.base()}}},
                               {"apiKey", "sk-bench-key-1"}});
  velmo::LocalChat chat;
  chat.meta.id = "c1";
  chat.meta.title = "Bench";
  chat.meta.providerId = "p";
  chat.meta.model = "model-1";
  chat.meta.cwd = program.data_dir().parent_path().string();
  velmo::LocalMessage question;
  question.id = "u1";
  question.role = "user";
  question.content = "Запусти";
  question.status = "done";
  chat.messages = {question};
  if (!velmo::save_local_chat(program.app().state<velmo::LocalChats>(), chat)) return 1;

  Heard heard;
  program.app().listen("agent", [&](const json& event) {
    const auto now = Clock::now();
    std::lock_guard lock(heard.mutex);
    const std::string& type = event["type"].get_ref<const std::string&>();
    if (type == "output") {
      ++heard.events;
      heard.bytes += event["text"].get_ref<const std::string&>().size();
      heard.skipped += event.value("skipped", std::uint64_t{0});
      if (!heard.first) heard.first = now;
      heard.last = now;
    } else if (type == "block" && event["block"].value("type", "") == "tool_result") {
      heard.result = now;
    } else if (type == "end") {
      heard.end = now;
    }
  });

  const auto started = Clock::now();
  program.ok("agent_start", {{"chatId", "c1"}, {"msgId", "a1"}, {"providerId", "p"}, {"model", "model-1"},
                             {"options", {{"mode", "bypass"}}}});
  const bool ended = program.eventually(
      [&] {
        std::lock_guard lock(heard.mutex);
        return heard.end.has_value();
      },
      std::chrono::minutes(10));
  if (!ended) {
    fmt::print(stderr, "the turn did not end\n");
    return 1;
  }
  program.settle();
  std::uint64_t page_events = 0;
  for (const json& event : program.backend().page("main")->events("agent")) page_events += event["type"] == "output";

  json meta;
  if (auto stored = velmo::get_local_chat(program.app().state<velmo::LocalChats>(), "c1")) {
    for (const velmo::LocalMessage& message : stored->messages)
      for (const json& block : message.blocks)
        if (block.value("type", "") == "tool_result") meta = block.value("meta", json::object());
  }

  std::lock_guard lock(heard.mutex);
  fmt::print("command: {} ({} bytes read alone)\n", command, alone_read);
  fmt::print("  alone, read through a pipe:        {:.2f} s\n", alone);
  fmt::print("  inside the turn (its durationMs):  {:.2f} s\n", meta.value("durationMs", 0) / 1000.0);
  fmt::print("  turn, start to end:                {:.2f} s\n", seconds(*heard.end - started));
  fmt::print("  start to the call's result:        {:.2f} s\n", heard.result ? seconds(*heard.result - started) : -1.0);
  fmt::print("output events: {} heard, {} on the page\n", heard.events, page_events);
  fmt::print("  carrying {} bytes, {} more said left out ({} in all)\n", heard.bytes, heard.skipped,
             heard.bytes + heard.skipped);
  if (heard.first && heard.last && heard.events > 1)
    fmt::print("  first to last: {:.2f} s, {:.1f} ms apart on average\n", seconds(*heard.last - *heard.first),
               1000.0 * seconds(*heard.last - *heard.first) / static_cast<double>(heard.events - 1));
  fmt::print("stored result: {} bytes of output kept, {} left out\n",
             meta.contains("output") ? meta["output"].get_ref<const std::string&>().size() : 0,
             meta.value("outputSkipped", std::uint64_t{0}));
  return 0;
}
