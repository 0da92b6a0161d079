// One running agent turn as the rest of the program sees it: the live record of its reply, the
// user's queued additions, the questions it waits on, its permission mode and its stop; with the
// options a turn starts with and the user's answer to a question.
#pragma once

#include "agent/mod/permission_mode.hpp"
#include "agent/tools/output_tail.hpp"
#include "common/json_value.hpp"
#include "common/result.hpp"
#include "guarded/guarded.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/watch.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velmo {

class TurnHost;

// The reply so far and the live view of its turn: what agent_runs reports, the final save writes
// and the chat store keeps while the turn runs.
struct LiveReply {
  LiveReply();
  LiveReply(const LiveReply&);
  LiveReply(LiveReply&&) noexcept;
  LiveReply& operator=(const LiveReply&);
  LiveReply& operator=(LiveReply&&) noexcept;
  ~LiveReply();

  std::vector<nlohmann::json> blocks;        // the reply's content blocks
  std::vector<nlohmann::json> asks;          // the requests waiting for the user, each with an "id"
  std::map<std::string, tools::OutputTail> outputs;  // tool-call id → the tail of its live output
  std::optional<std::string> running;        // the tool call that runs now
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t context = 0;
};

// {"blocks", "asks", "outputs", "running", "input", "output", "context", "skipped"}: `outputs` maps
// a call's id to the tail of its output kept, `skipped` to the bytes left out before that tail
// (only calls that left some out).
nlohmann::json live_reply_json(const LiveReply& reply);

// The options of a turn (agent_start's `options`). Absent and null members are the defaults.
struct StartOptions {
  bool reasoning = false;
  bool webSearch = false;
  std::optional<std::string> mode;  // the starting permission mode's wire name
  std::optional<std::string> system;
  bool vision = false;
  std::optional<std::string> compact;  // compact the conversation instead of answering
  std::optional<std::uint64_t> context;

  // The context window in tokens: `context` from 16000 up, else 128000.
  std::uint64_t context_window() const;
};

// The user's answer to a question or approval of the turn.
struct Reply {
  std::string decision;  // "allow", "always", "deny"; empty when the question went unanswered
  std::optional<std::string> note;
  std::optional<JsonValue> answers;
};

// Readers of the command arguments; a member of the wrong type fails with the argument reader's
// own words, as does a negative or fractional `context`. Only true turns a flag on.
[[nodiscard]] Result<StartOptions> read_record(const nlohmann::json& value, std::type_identity<StartOptions>);
[[nodiscard]] Result<Reply> read_record(const nlohmann::json& value, std::type_identity<Reply>);

// One running turn, shared by the registry, the turn's host, the turn task and its finisher.
// Each member lock is held only for a lookup, an insertion or a copy, and never two at once.
struct AgentRun {
  AgentRun(std::string chat_id, std::string message_id, std::string model, PermissionMode mode, std::uint64_t number);

  const std::string chat_id;
  const std::string message_id;  // the assistant message the turn fills
  const std::string model;       // trimmed
  // The mode in force; the turn reads the same channel, and a change is published only when the
  // mode really differs.
  const std::shared_ptr<rt::Watch<PermissionMode>> mode;
  Guarded<std::vector<std::string>> steering;  // the user's additions, oldest first
  Guarded<LiveReply> live;
  Guarded<std::map<std::string, rt::OneShotSender<Reply>>> pending;  // request id → its answer
  // Stops the turn. It exists from registration, so a stop asked for before the turn task is
  // spawned is kept: the task runs on this source's token.
  std::stop_source stop;
  const std::uint64_t number;  // tells this run apart from a later run of the same chat
};

// Output of a running tool call (a command's output, a subagent's lines): the reply keeps its tail
// and the piece is announced as "output", which the host may join with the next pieces.
void stream_tool_output(Guarded<LiveReply>& live, const std::string& tool_id, TurnHost& host,
                        const std::string& chat_id, const std::string& message_id, std::string_view chunk);

// The calls of a stopped reply that were running: each gets a result that keeps the tail of its
// output, with "stopped" in its meta, and the model reads the same words as for a call left
// without a result. Gives the new blocks, already in the reply, to announce.
std::vector<nlohmann::json> close_stopped_calls(Guarded<LiveReply>& live);

// Turns the user's queued additions into "note" blocks of the reply, announced one by one;
// false when none was queued. `reasoning` is the current step's reasoning text, `wrote` whether
// the step has written text already.
bool take_steering_notes(TurnHost& host, Guarded<LiveReply>& live, const std::string& chat_id,
                         const std::string& message_id, std::optional<std::string_view> reasoning, bool wrote);

}  // namespace velmo
