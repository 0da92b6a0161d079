// A full blocking pool jams nothing: with every pool thread held by a job that waits for the
// test, a Read call, a Bash call, a background task and a model reply still finish, because none
// of them waits on a pool thread for another pool job or for its own long wait.
#include "agent/tools/bash_tool.hpp"
#include "agent/tools/file_stamps.hpp"
#include "agent/tools/project_files.hpp"
#include "agent/tools/read_tool.hpp"
#include "agent/tools/shell_project.hpp"
#include "agent/tools/tool_result.hpp"
#include "model_chat/llm_chat.hpp"
#include "model_chat/reply_sinks.hpp"
#include "runtime/task.hpp"
#include "support/account_fixture.hpp"
#include "support/fake_provider.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace velmo {
namespace pool_jam_tests {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Only a hang fails this deadline.
constexpr auto kHang = 60s;

// Holds `count` threads of the blocking pool until released (or destroyed).
class PoolHold {
 public:
  explicit PoolHold(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      rt::spawn_detached("pool-hold", [this] {
        std::unique_lock lock(m_mutex);
        ++m_started;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released; });
        --m_running;
        m_changed.notify_all();
      });
    }
    m_running = count;
  }
  ~PoolHold() {
    release();
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, kHang, [this] { return m_running == 0; });
  }

  bool wait_started(std::size_t count) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, kHang, [&] { return m_started == count; });
  }

  void release() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::size_t m_started = 0;
  std::size_t m_running = 0;
  bool m_released = false;
};

// Runs `work` on a thread of its own and gives its result, or none when it did not end in time.
template <class F>
auto within_deadline(F work) -> std::optional<decltype(work())> {
  std::packaged_task<decltype(work())()> task(std::move(work));
  auto result = task.get_future();
  std::thread(std::move(task)).detach();
  if (result.wait_for(kHang) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// The events of a reply as they come; waits for its closing one.
class EventLog : public desktop::PageChannelSink {
 public:
  bool send_text(const std::string&, std::string message_json) override {
    std::lock_guard lock(m_mutex);
    m_events.push_back(json::parse(message_json));
    m_changed.notify_all();
    return true;
  }

  std::vector<json> wait_closed() {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, kHang, [&] {
      return !m_events.empty() && (m_events.back()["type"] == "done" || m_events.back()["type"] == "error");
    });
    return m_events;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<json> m_events;
};

class PoolJamTest : public testing::AccountTest {
 protected:
  void TearDown() override { rt::set_pool_limit(0); }
};

TEST_F(PoolJamTest, ToolCallsAndAModelReplyFinishWhileThePoolIsFull) {
  start();
  testing::FakeProvider provider({testing::stream("data: {\"choices\":[{\"delta\":{\"content\":\"Готово\"}}]}\n\n"
                                                  "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
                                                  "data: [DONE]\n\n")});
  auto saved = call("provider_save", {{"provider", {{"id", "p"}, {"name", "Локальная"}, {"format", "openai"},
                                                    {"baseUrl", provider.base()}}},
                                      {"apiKey", "sk-test-key-1"}});
  ASSERT_TRUE(saved.ok) << saved.value;
  tools::testing::ShellProject project;
  std::ofstream(project.folder() / "notes.txt") << "первая строка\n";

  // Every thread the pool may run is taken, and a further job waits in its queue.
  constexpr std::size_t kLimit = 4;
  rt::set_pool_limit(kLimit);
  ASSERT_TRUE(program->commands().wait_idle(kHang));
  PoolHold hold(kLimit);
  ASSERT_TRUE(hold.wait_started(kLimit)) << "the program holds pool threads while idle";
  std::atomic<bool> queued_ran = false;
  rt::spawn_detached("queued", [&queued_ran] { queued_ran = true; });
  EXPECT_GE(rt::pool_stats().queued, 1u);

  auto read = within_deadline([&] {
    tools::LocalProjectFiles files(project.folder());
    tools::FileStamps stamps;
    return tools::read_tool_call({{"file_path", "notes.txt"}}, tools::ReadContext{.files = files, .stamps = stamps, .pictures_to_model = false, .attachments_dir = {}}, {});
  });
  ASSERT_TRUE(read) << "Read hung on the full pool";
  EXPECT_FALSE(read->is_error) << read->text;
  EXPECT_NE(read->text.find("первая строка"), std::string::npos) << read->text;

  auto tasks = std::make_shared<BackgroundTasks>();
  tools::ShellToolContext shell{.project = project.folder(), .output = {}, .reply_tasks = tasks, .running_tasks = {}};
  auto bash = within_deadline([&] { return tools::bash_tool_call({{"command", "echo на месте"}}, shell, {}); });
  ASSERT_TRUE(bash) << "Bash hung on the full pool";
  EXPECT_EQ(bash->text, "на месте") << bash->text;

  // A background task's watcher is a long wait of its own: its output arrives.
  auto background = within_deadline([&] {
    tools::ToolOutput started =
        tools::bash_tool_call({{"command", "echo из фона"}, {"run_in_background", true}}, shell, {});
    return tools::task_output_call({{"task_id", started.meta.value("background", "")}, {"wait_seconds", 60}}, *tasks,
                                   {});
  });
  ASSERT_TRUE(background) << "TaskOutput hung on the full pool";
  EXPECT_NE(background->text.find("из фона"), std::string::npos) << background->text;

  // The reply runs and closes itself off the pool.
  auto events = std::make_shared<EventLog>();
  LlmChatRequest request;
  request.request_id = "r1";
  request.provider_id = "p";
  request.model = "model-1";
  request.messages.push_back(ChatMessage{.role = "user", .content = "Привет", .attachments = {}, .blocks = {}});
  ASSERT_TRUE(llm_chat(app(), std::move(request), desktop::PageChannel(events, "on-event"), {}));
  EXPECT_EQ(events->wait_closed(), (std::vector<json>{{{"type", "delta"}, {"text", "Готово"}},
                                                      {{"type", "done"}, {"stopReason", "stop"}}}))
      << "the model reply hung on the full pool";

  EXPECT_FALSE(queued_ran) << "the held pool ran a queued job: it was not full";
  hold.release();
}

}  // namespace
}  // namespace pool_jam_tests
}  // namespace velmo
