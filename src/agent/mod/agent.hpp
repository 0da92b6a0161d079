// The agent core's shared state: the running turns and the background shell tasks.
#pragma once

#include "agent/tools/background_tasks.hpp"
#include "guarded/guarded.hpp"
#include "localchats/chat_turns.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace velmo {

namespace tools {
class FileStamps;
}

// One running turn (agent/mod/agent_run.hpp).
struct AgentRun;

// The shared state object, registered at start with no run and every table empty (and as the
// chat store's ChatTurns).
class Agent final : public ChatTurns {
 public:
  // Registers the chat's turn; false (nothing changed) when the chat has a running turn already.
  bool try_start(const std::string& chat_id, std::shared_ptr<AgentRun> run);
  // The turn has ended: its entry goes (a later turn of the same chat is left alone).
  void finish(const std::string& chat_id, const AgentRun* run);
  // A turn being prepared before it is registered (a remote project is probed first), which a
  // stop of the chat reaches through the token; none when the chat is preparing one already.
  std::optional<std::stop_token> begin_start(const std::string& chat_id);
  void end_start(const std::string& chat_id);
  // Asks the chat's running turn, and the one being prepared, to stop.
  void stop(const std::string& chat_id);
  std::shared_ptr<AgentRun> find(const std::string& chat_id);
  // Every running turn, in chat id order.
  std::vector<std::shared_ptr<AgentRun>> runs();
  // The number of a new run: each call gives the next.
  std::uint64_t next_run_number() { return m_run_counter.fetch_add(1); }
  // What the agent has read and written in the chat's turns, made empty at the first ask and
  // kept for the life of the process, so the read-before-write rule spans the chat's turns.
  std::shared_ptr<tools::FileStamps> file_stamps(const std::string& chat_id);
  // The chats whose turn runs now, in id order.
  std::vector<std::string> running_chats() override;
  // The id of the reply message that the chat's running turn writes; none without a turn.
  std::optional<std::string> running_message_id(const std::string& chat_id) override;

  // The program's background tasks by id, those whose command may still run: the idle rule
  // waits for them and the exit stops them. The tools look tasks up in their reply's own table.
  const std::shared_ptr<BackgroundTasks>& background_tasks() const { return m_background_tasks; }

 private:
  Guarded<std::map<std::string, std::shared_ptr<AgentRun>>> m_runs;
  Guarded<std::map<std::string, std::stop_source>> m_starting;
  Guarded<std::map<std::string, std::shared_ptr<tools::FileStamps>>> m_file_stamps;
  std::atomic<std::uint64_t> m_run_counter = 0;
  std::shared_ptr<BackgroundTasks> m_background_tasks = std::make_shared<BackgroundTasks>();
};

}  // namespace velmo
