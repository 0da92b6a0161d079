// The registry of running agent turns: one turn per chat.
#include "agent/mod/agent.hpp"

namespace velmo {

namespace {

// The reply message a turn writes. Turns are not built yet, so no run carries one; when the turn
// record gains its message id, this reads it.
std::optional<std::string> message_id_of(const std::shared_ptr<AgentRun>&) { return std::nullopt; }

}  // namespace

bool Agent::try_start(const std::string& chat_id, std::shared_ptr<AgentRun> run) {
  return m_runs.lock()->try_emplace(chat_id, std::move(run)).second;
}

void Agent::finish(const std::string& chat_id, const AgentRun* run) {
  auto runs = m_runs.lock();
  auto found = runs->find(chat_id);
  if (found != runs->end() && found->second.get() == run) runs->erase(found);
}

std::shared_ptr<AgentRun> Agent::find(const std::string& chat_id) {
  auto runs = m_runs.lock();
  auto found = runs->find(chat_id);
  return found == runs->end() ? nullptr : found->second;
}

std::vector<std::string> Agent::running_chats() {
  std::vector<std::string> out;
  for (const auto& [chat_id, run] : *m_runs.lock()) out.push_back(chat_id);
  return out;
}

std::optional<std::string> Agent::running_message_id(const std::string& chat_id) {
  std::shared_ptr<AgentRun> run = find(chat_id);
  if (!run) return std::nullopt;
  return message_id_of(run);
}

}  // namespace velmo
