// What one step of an agent turn costs the program itself: turns run through start_turn on the
// program's own start (headless) against an in-process fake provider that answers at once with
// one Read call of a 3-line file, ten steps a turn, in a chat of earlier messages with tool calls
// and results among them. A step is timed from the fake's last byte of one reply to the next
// request's arrival, less Read's own time: the stream read, the reply built, the call judged and
// run, its result block, the events, both flushed saves, the history trimmed, the conversation
// and the body built and sent all count. The data directory is on tmpfs (/dev/shm).
//
// BM_AgentStep/<messages>/<chats>: per step (manual time: the mean), with the median and the
// 99th percentile as counters, in a chat of that many messages in a store of that many chats.
// BM_WholeWritePeer/<messages>: the peer: the same chat with a step's reply, written whole by
// atomic_write twice (a step saves twice), and nothing else. BM_ReplySave/<messages>/<chats>:
// one of the step's two saves alone. BM_StepBody/<messages>: the request's body alone (the
// conversation and the body built and written out), which every step makes anew. BM_ReadOwn: Read
// of the 3-line file alone, which the steps leave out.
#include "agent/mod/agent.hpp"
#include "agent/mod/agent_run.hpp"
#include "agent/mod/turn_host.hpp"
#include "agent/mod/turn_start.hpp"
#include "llm/conversation.hpp"
#include "llm/request_body.hpp"
#include "agent/tools/file_stamps.hpp"
#include "agent/tools/project_files.hpp"
#include "agent/tools/read_tool.hpp"
#include "agent/tools/tool_result.hpp"
#include "bench/chat_store_fixture.hpp"
#include "localchats/chat_records.hpp"
#include "storage/storage.hpp"
#include "startup/startup_fixture.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_reply.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kStepsPerTurn = 10;
constexpr const char* kChat = "bench";
constexpr const char* kReply = "bench-reply";

constexpr const char* kStorage = "/dev/shm";

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The median and the 99th percentile of the samples (microseconds) as counters, the mean as the
// benchmark's own time.
void report(benchmark::State& state, std::vector<double> samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["median_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  state.counters["samples"] = static_cast<double>(samples.size());
}

// The 3-line file the fake's Read calls read.
fs::path make_project(const fs::path& root) {
  fs::create_directories(root);
  velmo::testing::write_file(root / "three.txt", "первая строка\nвторая строка\nтретья строка\n");
  return root / "three.txt";
}

// The chat: `messages` - 1 messages of bench_chat, every fifth assistant message with a Read call
// and its result among its blocks, then the user's question.
velmo::LocalChat history_chat(const fs::path& project, const fs::path& file, std::size_t messages) {
  velmo::LocalChat chat = velmo::bench::bench_chat(0, messages - 1);
  chat.meta.id = kChat;
  chat.meta.providerId = "fake";
  chat.meta.model = "bench-model";
  chat.meta.cwd = project.string();
  for (std::size_t i = 1; i < chat.messages.size(); i += 10) {
    velmo::LocalMessage& message = chat.messages[i];
    const std::string id = "old_read_" + std::to_string(i);
    message.blocks = {json{{"type", "text"}, {"text", message.content}},
                      json{{"type", "tool_use"}, {"id", id}, {"name", "Read"}, {"input", {{"file_path", file.string()}}}},
                      json{{"type", "tool_result"},
                           {"tool_use_id", id},
                           {"content", "     1\tпервая строка\n     2\tвторая строка\n     3\tтретья строка\n"}}};
  }
  velmo::LocalMessage question;
  question.id = "question";
  question.role = "user";
  question.content = "Прочитай файл ещё раз";
  question.status = "done";
  question.createdAt = chat.meta.updatedAt;
  chat.messages.push_back(std::move(question));
  return chat;
}

// A provider that answers every request at once: kStepsPerTurn replies with one Read call, then
// one with text, over and over. It notes when each request arrived and when its reply's last byte
// was written.
class StepFake {
 public:
  explicit StepFake(fs::path file)
      : m_file(std::move(file)), m_server([this](httplib::Server& s) {
          s.Post(".*", [this](const httplib::Request& request, httplib::Response& response) { serve(request, response); });
        }) {}

  std::string base() const { return m_server.url("/v1"); }
  std::size_t count() const {
    std::lock_guard lock(m_mutex);
    return m_times.size();
  }
  // Arrival and end of the reply of each request from `first` on.
  std::vector<std::pair<Clock::time_point, Clock::time_point>> times(std::size_t first) const {
    std::lock_guard lock(m_mutex);
    return {m_times.begin() + static_cast<std::ptrdiff_t>(std::min(first, m_times.size())), m_times.end()};
  }

 private:
  void serve(const httplib::Request& request, httplib::Response& response) {
    const Clock::time_point arrived = Clock::now();
    const std::size_t index = m_next++;
    velmo::testing::ScriptedReply reply;
    if (index % (kStepsPerTurn + 1) < kStepsPerTurn) {
      reply.calls.push_back({"read_" + std::to_string(index), "Read", {{"file_path", m_file.string()}}});
    } else {
      reply.text = "Прочитал.";
    }
    std::string body;
    for (const std::string& piece : request.path.ends_with("/messages") ? velmo::testing::anthropic_stream(reply)
                                                                        : velmo::testing::openai_stream(reply))
      body += piece;
    response.set_header("Connection", "close");
    response.set_chunked_content_provider(
        "text/event-stream", [this, body = std::move(body), arrived, index](std::size_t, httplib::DataSink& sink) {
          sink.write(body.data(), body.size());
          sink.done();
          std::lock_guard lock(m_mutex);
          if (m_times.size() <= index) m_times.resize(index + 1);
          m_times[index] = {arrived, Clock::now()};
          return true;
        });
  }

  fs::path m_file;
  std::atomic<std::size_t> m_next = 0;
  mutable std::mutex m_mutex;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> m_times;
  velmo::testing::FakeHttpServer m_server;
};

// Read of the file alone: the median of many.
double read_own_micros(const fs::path& file) {
  velmo::tools::LocalProjectFiles files{file.parent_path()};
  velmo::tools::FileStamps stamps;
  std::vector<double> samples;
  for (int i = 0; i < 2000; ++i) {
    const auto start = Clock::now();
    auto output = velmo::tools::read_tool_call({{"file_path", file.string()}},
                                               velmo::tools::ReadContext{files, stamps, false, file.parent_path() / "att"}, {});
    benchmark::DoNotOptimize(output);
    samples.push_back(micros(Clock::now() - start));
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// The other chats of a store of `chats` chats: chats - 1 chats of a few messages, indexed.
void fill_store(const fs::path& data_dir, std::int64_t chats) {
  if (chats > 1) (void)velmo::bench::make_bench_chat_store(data_dir, static_cast<std::size_t>(chats - 1));
}

// The reply of a step: three Read calls with their results.
velmo::LiveReply step_reply(const fs::path& file) {
  velmo::LiveReply reply;
  for (int i = 0; i < 3; ++i) {
    const std::string id = "read_" + std::to_string(i);
    reply.blocks.push_back(
        {{"type", "tool_use"}, {"id", id}, {"name", "Read"}, {"input", {{"file_path", file.string()}}}});
    reply.blocks.push_back({{"type", "tool_result"}, {"tool_use_id", id}, {"content", "     1\tпервая строка\n"}});
  }
  return reply;
}

void BM_AgentStep(benchmark::State& state) {
  const auto messages = static_cast<std::size_t>(state.range(0));
  velmo::testing::ScopedEnv tmpdir("TMPDIR", kStorage);
  velmo::testing::StartedProgram program(
      {.prepare = [&](const fs::path& data_dir) { fill_store(data_dir, state.range(1)); }});
  if (!program.started()) {
    state.SkipWithError("the program did not start");
    return;
  }
  const fs::path project = program.data_dir().parent_path() / "project";
  const fs::path file = make_project(project);
  const double read_own = read_own_micros(file);
  StepFake fake(file);
  program.ok("provider_save",
             {{"provider", {{"id", "fake"}, {"name", "Fake"}, {"format", "anthropic"}, {"baseUrl", fake.base()}}}});
  program.ok("local_chat_save",
             {{"chat", json::parse(velmo::local_chat_json(history_chat(project, file, messages)).dump())}});

  velmo::Agent& agent = program.app().state<velmo::Agent>();
  std::vector<double> steps;
  std::vector<double> handler;
  for (auto _ : state) {
    const std::size_t first = fake.count();
    auto started = velmo::start_turn(program.app(), kChat, kReply, "fake", "bench-model", std::nullopt);
    if (!started) {
      state.SkipWithError(started.error().c_str());
      return;
    }
    while (agent.running_message_id(kChat)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // The fake notes a reply's end after its last byte, which the turn may have read already.
    for (int wait = 0; wait < 5000 && fake.count() < first + kStepsPerTurn + 1; ++wait)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto times = fake.times(first);
    if (times.size() != kStepsPerTurn + 1) {
      // What the turn stored says why it ended early.
      auto chat = velmo::get_local_chat(program.app().state<velmo::LocalChats>(), kChat);
      const std::string why = !chat ? chat.error()
                              : chat->messages.empty()
                                  ? std::string("no message")
                                  : chat->messages.back().status + ": " + chat->messages.back().error.value_or("");
      state.SkipWithError(fmt::format("a turn made {} requests ({})", times.size(), why).c_str());
      return;
    }
    double turn = 0;
    for (std::size_t i = 0; i < kStepsPerTurn; ++i) {
      const double step = micros(times[i + 1].first - times[i].second) - read_own;
      handler.push_back(micros(times[i].second - times[i].first));
      steps.push_back(step);
      turn += step;
    }
    state.SetIterationTime(turn / kStepsPerTurn / 1e6);
  }
  report(state, steps);
  std::sort(handler.begin(), handler.end());
  if (!handler.empty()) state.counters["fake_handler_us"] = handler[handler.size() / 2];
  state.counters["read_own_us"] = read_own;
}
BENCHMARK(BM_AgentStep)
    ->ArgsProduct({{20, 200, 2000}, {1, 10000}})
    ->ArgNames({"messages", "chats"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(10);

// The peer: the chat with a step's reply written whole by the atomic writer, twice per step.
void BM_WholeWritePeer(benchmark::State& state) {
  velmo::testing::ScopedEnv tmpdir("TMPDIR", kStorage);
  velmo::testing::TempDir dir;
  const fs::path file = make_project(dir / "project");
  velmo::LocalChat chat = history_chat(dir / "project", file, static_cast<std::size_t>(state.range(0)));
  velmo::LocalMessage reply;
  reply.id = kReply;
  reply.role = "assistant";
  reply.status = "streaming";
  reply.blocks = step_reply(file).blocks;
  chat.messages.push_back(std::move(reply));
  const fs::path target = dir / "chats" / "bench.jsonl";
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int save = 0; save < 2; ++save) {
      const std::string text = velmo::chat_file_text(chat);
      if (!velmo::atomic_write(target, text, true)) state.SkipWithError("the write failed");
    }
    samples.push_back(micros(Clock::now() - start));
  }
  report(state, samples);
}
BENCHMARK(BM_WholeWritePeer)
    ->Arg(20)
    ->Arg(200)
    ->Arg(2000)
    ->ArgName("messages")
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200);

// One "streaming" save of a step, alone: a reply of a few blocks into the chat, again and again.
void BM_ReplySave(benchmark::State& state) {
  velmo::testing::ScopedEnv tmpdir("TMPDIR", kStorage);
  velmo::testing::TempDir dir;
  const fs::path file = make_project(dir / "project");
  fill_store(dir / "data", state.range(1));
  auto chats = velmo::init_local_chats(dir / "data");
  (void)velmo::save_local_chat(*chats, history_chat(dir / "project", file, static_cast<std::size_t>(state.range(0))));
  velmo::LiveReply reply = step_reply(file);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    velmo::save_reply_blocking(*chats, kChat, kReply, "bench-model", reply, "streaming", std::nullopt);
    samples.push_back(micros(Clock::now() - start));
  }
  report(state, samples);
}
BENCHMARK(BM_ReplySave)
    ->ArgsProduct({{20, 200, 2000}, {1, 10000}})
    ->ArgNames({"messages", "chats"})
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200);

// What every step costs at least: the request's body made from the history and a step's reply
// (the conversation built, the body built and written out as text), with no trimming.
void BM_StepBody(benchmark::State& state) {
  velmo::testing::TempDir dir;
  const fs::path file = make_project(dir / "project");
  const velmo::LocalChat chat = history_chat(dir / "project", file, static_cast<std::size_t>(state.range(0)));
  std::vector<velmo::ChatMessage> conversation = velmo::history_to_messages(chat.messages, kReply);
  conversation.push_back(velmo::ChatMessage{"assistant", "", {}, step_reply(file).blocks});
  const velmo::SnapshotRead read = [](const velmo::Attachment&) -> velmo::Result<std::optional<std::string>> {
    return std::nullopt;
  };
  std::vector<double> samples;
  std::size_t bytes = 0;
  double converting = 0;
  double building = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto built = velmo::build_conversation(conversation, std::string("system"), read);
    if (!built) {
      state.SkipWithError(built.error().c_str());
      return;
    }
    const auto converted = Clock::now();
    const json body = velmo::build_request_body(*built, true, "bench-model", velmo::ChatOptions{});
    const auto made = Clock::now();
    bytes = body.dump().size();
    samples.push_back(micros(Clock::now() - start));
    converting += micros(converted - start);
    building += micros(made - converted);
  }
  report(state, samples);
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.counters["conversation_us"] = converting / static_cast<double>(samples.size());
  state.counters["body_tree_us"] = building / static_cast<double>(samples.size());
}
BENCHMARK(BM_StepBody)->Arg(20)->Arg(200)->Arg(2000)->ArgName("messages")->Unit(benchmark::kMicrosecond);

void BM_ReadOwn(benchmark::State& state) {
  velmo::testing::TempDir dir;
  const fs::path file = make_project(dir / "project");
  velmo::tools::LocalProjectFiles files{file.parent_path()};
  velmo::tools::FileStamps stamps;
  for (auto _ : state) {
    auto output = velmo::tools::read_tool_call({{"file_path", file.string()}},
                                               velmo::tools::ReadContext{files, stamps, false, dir / "att"}, {});
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_ReadOwn)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
