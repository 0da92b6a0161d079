// What one model request of a turn produced: the tool calls to run, how the answer ended and
// what the loop must do about it. The reply itself grows in the run's LiveReply.
#pragma once

#include "common/json_value.hpp"

#include <optional>
#include <string>
#include <vector>

namespace velmo {

// One tool call the model asked for.
struct ToolCall {
  std::string id;
  std::string name;
  JsonValue input;  // an object; arguments that were not one are {"__invalid_json": their text}

  bool operator==(const ToolCall&) const = default;
};

// The record of one step, made afresh before every request.
struct TurnStep {
  std::vector<ToolCall> tool_calls;  // in arrival order
  bool server_block_seen = false;
  std::optional<std::string> stop_reason;  // the last Done's
  std::optional<std::string> error;        // the last Error's
  bool text_seen = false;                  // some text that is not blank arrived
  std::string reasoning;                   // this step's reasoning text
  bool cut_by_steering = false;            // the stream was stopped for the user's addition
  bool login_expired = false;              // the service refused the login
};

}  // namespace velmo
