// The registry of running agent turns: one turn per chat.
#include "agent/mod/agent.hpp"

#include "agent/mod/agent_run.hpp"
#include "agent/tools/file_stamps.hpp"

namespace velmo {

// try_emplace looks and inserts in one step under the lock, so of two simultaneous starts one gets
// false and the registered run stays.
bool Agent::try_start(const std::string& chat_id, std::shared_ptr<AgentRun> run) {
  return m_runs.lock()->try_emplace(chat_id, std::move(run)).second;
}

void Agent::finish(const std::string& chat_id, const AgentRun* run) {
  auto runs = m_runs.lock();
  auto found = runs->find(chat_id);
  // Comparing the pointer, not just the chat id, keeps a late finish of an old run from removing
  // its successor.
  if (found != runs->end() && found->second.get() == run) runs->erase(found);
}

std::optional<std::stop_token> Agent::begin_start(const std::string& chat_id) {
  auto starting = m_starting.lock();
  auto [entry, added] = starting->try_emplace(chat_id);
  if (!added) return std::nullopt;
  // The token shares the stop state, so it stays usable after end_start erases the source, though
  // stop can no longer reach it.
  return entry->second.get_token();
}

void Agent::end_start(const std::string& chat_id) { m_starting.lock()->erase(chat_id); }

void Agent::stop(const std::string& chat_id) {
  // The lock ends with this statement, so m_starting and m_runs are not held together. Stop
  // callbacks on the token run inside request_stop, while m_starting is still locked.
  if (auto starting = m_starting.lock(); starting->contains(chat_id)) starting->at(chat_id).request_stop();
  if (auto run = find(chat_id)) run->stop.request_stop();
}

std::shared_ptr<AgentRun> Agent::find(const std::string& chat_id) {
  auto runs = m_runs.lock();
  auto found = runs->find(chat_id);
  // The caller shares ownership, so the run outlives its removal by finish.
  return found == runs->end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<AgentRun>> Agent::runs() {
  std::vector<std::shared_ptr<AgentRun>> out;
  for (const auto& [chat_id, run] : *m_runs.lock()) out.push_back(run);
  return out;
}

std::shared_ptr<tools::FileStamps> Agent::file_stamps(const std::string& chat_id) {
  auto stamps = m_file_stamps.lock();
  auto& entry = (*stamps)[chat_id];
  // operator[] leaves a null pointer on the first ask; later asks return the same object.
  if (!entry) entry = std::make_shared<tools::FileStamps>();
  return entry;
}

std::vector<std::string> Agent::running_chats() {
  std::vector<std::string> out;
  for (const auto& [chat_id, run] : *m_runs.lock()) out.push_back(chat_id);
  return out;
}

std::optional<std::string> Agent::running_message_id(const std::string& chat_id) {
  std::shared_ptr<AgentRun> run = find(chat_id);
  if (!run) return std::nullopt;
  return run->message_id;
}

}  // namespace velmo
