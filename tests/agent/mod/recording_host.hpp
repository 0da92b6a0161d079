// A turn host for tests: it keeps every event, every save and every expired login in order, and
// hands out the steering texts a test queues.
#pragma once

#include "agent/mod/agent_events.hpp"
#include "agent/mod/agent_run.hpp"
#include "agent/mod/turn_host.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace velmo::testing {

class RecordingHost final : public TurnHost {
 public:
  std::vector<AgentEvent> events;
  std::vector<std::string> steering;  // the user's queued additions
  // The type of each event and "save {status} {error or -}" of each save, in order.
  std::vector<std::string> log;
  std::vector<LiveReply> saved;
  std::vector<nlohmann::json> todos;  // each list given to set_todos
  int logins_expired = 0;

  void emit(const AgentEvent& event) override {
    events.push_back(event);
    log.push_back(nlohmann::json::parse(agent_event_text(event))["type"]);
  }
  void save_message(const LiveReply& reply, const std::string& status,
                    const std::optional<std::string>& error) override {
    log.push_back(fmt::format("save {} {}", status, error.value_or("-")));
    saved.push_back(reply);
  }
  using TurnHost::ask;
  Reply ask(const std::string&, const nlohmann::json&, std::stop_token, const std::function<void()>&) override {
    return {};
  }
  bool resolve_request(const std::string&, Reply) override { return false; }
  void allow_always(const std::string&) override {}
  void set_todos(const nlohmann::json& list) override { todos.push_back(list); }
  void login_expired() override { ++logins_expired; }
  std::vector<std::string> take_steering() override { return std::exchange(steering, {}); }
  bool has_steering() override { return !steering.empty(); }

  // The events as the interface reads them.
  std::vector<nlohmann::json> parsed() const {
    std::vector<nlohmann::json> out;
    for (const auto& event : events) out.push_back(nlohmann::json::parse(agent_event_text(event)));
    return out;
  }
};

}  // namespace velmo::testing
