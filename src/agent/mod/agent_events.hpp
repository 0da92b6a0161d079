// The payload of the application event "agent": what a running turn tells the interface and the
// program's own listeners.
#pragma once

#include "agent/mod/permission_mode.hpp"
#include "common/json_value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmo {

namespace agent_event {
struct Start {
  std::string chatId, msgId;
};
struct Delta {
  std::string chatId, msgId, text;
};
struct Reasoning {
  std::string chatId, msgId, text;
};
struct Recast {
  std::string chatId, msgId, text;
};
struct Block {
  std::string chatId, msgId;
  JsonValue block;
};
struct Running {
  std::string chatId, msgId, id;
};
struct Output {
  std::string chatId, msgId, id, text;
  std::uint64_t skipped = 0;  // bytes of the output left out before `text`; written only when not 0
};
struct Ask {
  std::string chatId, msgId;
  JsonValue request;
};
struct Answered {
  std::string chatId, msgId, id;
};
struct Todos {
  std::string chatId;
  JsonValue todos;
};
struct Mode {
  std::string chatId;
  PermissionMode mode;
};
struct Usage {
  std::string chatId, msgId;
  std::uint64_t input = 0, output = 0, context = 0;
};
struct End {
  std::string chatId, msgId, status;
  std::optional<std::string> error;
  std::vector<std::string> notes;
};
}  // namespace agent_event

using AgentEvent =
    std::variant<agent_event::Start, agent_event::Delta, agent_event::Reasoning, agent_event::Recast,
                 agent_event::Block, agent_event::Running, agent_event::Output, agent_event::Ask,
                 agent_event::Answered, agent_event::Todos, agent_event::Mode, agent_event::Usage, agent_event::End>;

// The event as compact JSON text: "type" with the variant's name first, then its members in the
// order declared above; JSON values go in unchanged.
std::string agent_event_text(const AgentEvent& event);

}  // namespace velmo
