// What the chat store's commands and its housekeeping need to know of the agent's running turns.
// The agent sits above the store: its registry implements this, and the start-up registers that
// one object under this type as well.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmo {

class ChatTurns {
 public:
  virtual ~ChatTurns() = default;
  // The chats whose turn runs now, in id order.
  virtual std::vector<std::string> running_chats() = 0;
  // The id of the reply message that the chat's running turn writes; none without a turn.
  virtual std::optional<std::string> running_message_id(const std::string& chat_id) = 0;
};

}  // namespace velmo
