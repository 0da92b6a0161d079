// What one step of an agent turn costs the program itself: turns run through start_turn on the
// program's own start (headless) against an in-process fake provider that answers at once with
// one Read call of a 3-line file, ten steps a turn, in a chat of 200 earlier messages with tool
// calls and results among them. A step is timed from the fake's last byte of one reply to the
// next request's arrival, less Read's own time: the stream read, the reply built, the call judged
// and run, its result block, the events, both flushed saves, the history trimmed, the
// conversation and the body built and sent all count.
//
// BM_AgentStep/<format>/<storage>: per step (manual time: the mean), with the median and the 99th
// percentile as counters; storage 0 puts the data directory on tmpfs (/dev/shm), 1 on the disk
// (/var/tmp). BM_ReplySave/<storage>: one of the step's two saves alone (the 200-message chat
// file and the index rewritten and flushed), so the disk's share is given apart. BM_ReadOwn: Read
// of the 3-line file alone, which the steps leave out.
#include "agent/mod/agent.hpp"
#include "agent/mod/agent_run.hpp"
#include "agent/mod/turn_host.hpp"
#include "agent/mod/turn_start.hpp"
#include "agent/tools/file_stamps.hpp"
#include "agent/tools/project_files.hpp"
#include "agent/tools/read_tool.hpp"
#include "agent/tools/tool_result.hpp"
#include "bench/chat_store_fixture.hpp"
#include "localchats/chat_records.hpp"
#include "startup/startup_fixture.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_reply.hpp"

#include <benchmark/benchmark.h>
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
constexpr std::size_t kHistory = 200;
constexpr const char* kChat = "bench";
constexpr const char* kReply = "bench-reply";

const char* storage_folder(std::int64_t storage) { return storage == 0 ? "/dev/shm" : "/var/tmp"; }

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

// The chat: 199 messages of bench_chat, every fifth assistant message with a Read call and its
// result among its blocks, then the user's question.
velmo::LocalChat history_chat(const fs::path& project, const fs::path& file) {
  velmo::LocalChat chat = velmo::bench::bench_chat(0, kHistory - 1);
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

void BM_AgentStep(benchmark::State& state) {
  const std::string format = state.range(0) == 0 ? "anthropic" : "openai";
  velmo::testing::ScopedEnv tmpdir("TMPDIR", storage_folder(state.range(1)));
  velmo::testing::StartedProgram program;
  if (!program.started()) {
    state.SkipWithError("the program did not start");
    return;
  }
  const fs::path project = program.data_dir().parent_path() / "project";
  const fs::path file = make_project(project);
  const double read_own = read_own_micros(file);
  StepFake fake(file);
  program.ok("provider_save", {{"provider", {{"id", "fake"}, {"name", "Fake"}, {"format", format}, {"baseUrl", fake.base()}}}});
  program.ok("local_chat_save", {{"chat", json::parse(velmo::local_chat_json(history_chat(project, file)).dump())}});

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
    const auto times = fake.times(first);
    if (times.size() != kStepsPerTurn + 1) {
      state.SkipWithError("a turn did not make its requests");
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
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"openai", "disk"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(100);

// One "streaming" save of a step, alone: a reply of a few blocks into the 200-message chat.
void BM_ReplySave(benchmark::State& state) {
  velmo::testing::ScopedEnv tmpdir("TMPDIR", storage_folder(state.range(0)));
  velmo::testing::TempDir dir;
  const fs::path file = make_project(dir / "project");
  auto chats = velmo::init_local_chats(dir / "data");
  (void)velmo::write_chat_file(chats->chats_dir, history_chat(dir / "project", file));
  velmo::LiveReply reply;
  for (int i = 0; i < 3; ++i) {
    const std::string id = "read_" + std::to_string(i);
    reply.blocks.push_back({{"type", "tool_use"}, {"id", id}, {"name", "Read"}, {"input", {{"file_path", file.string()}}}});
    reply.blocks.push_back({{"type", "tool_result"}, {"tool_use_id", id}, {"content", "     1\tпервая строка\n"}});
  }
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    velmo::save_reply_blocking(*chats, kChat, kReply, "bench-model", reply, "streaming", std::nullopt);
    samples.push_back(micros(Clock::now() - start));
  }
  report(state, samples);
}
BENCHMARK(BM_ReplySave)->Arg(0)->Arg(1)->ArgName("disk")->Unit(benchmark::kMicrosecond)->Iterations(500);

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
