// Subagents: the Agent tool hands a self-contained task to a fresh turn of its own, with a short
// conversation, a narrower tool set and a fixed instruction, whose final report comes back as the
// call's result. The subagent's turn is a plain nested call of the turn loop inside the parent's
// tool call, so the parent's stop reaches it; it shows its progress as output lines of that call
// and passes its questions and approvals up to the parent's host. Subagents do not nest.
#pragma once

#include "agent/mod/turn_host.hpp"
#include "guarded/guarded.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

namespace tools {
struct ToolOutput;
}

struct LiveReply;
struct ModelRequestTimings;
struct SubagentDef;
struct TurnContext;

// The most steps a subagent's turn takes before it stops with the step-limit text.
inline constexpr std::uint64_t kSubagentStepLimit = 60;

// What a subagent is: the name its result records, the instruction that opens its system text and
// the tools it may use, in the order the model sees them.
struct SubagentKind {
  std::string name;
  std::string instruction;
  std::vector<std::string> tools;
};

// The kind that `type` asks for: the user's own subagent of exactly that name first, else Explore
// when the lower-cased type contains "explore", else general-purpose. A user's subagent gets the
// general-purpose tools that its list names, in their order; all of them when it lists none.
SubagentKind subagent_kind(std::span<const SubagentDef> subagents, std::string_view type);

// The subagent's context, narrowed from the parent's: `task` as its one user message, `system`
// followed by the parent's project instructions as its system text, `allowed_tools` as its tools,
// at most 60 steps, and the preferred subagent model when the parent has one (then without
// reasoning and with a window of at most 128000 tokens). The mode channel, the project, the file
// stamps, the hooks and the reply's background tasks are the parent's own.
TurnContext subagent_context(const TurnContext& parent, std::string task, std::string system,
                             std::vector<std::string> allowed_tools);

// The lines of a subagent's calls as they come, each ending in a line break.
using SubagentLines = std::function<void(std::string_view line)>;

// The host of a subagent's turn: the parent sees each of its tool calls as one output line of its
// own Agent call, and its questions and approvals; its texts, saves, todo list and steering
// stay inside. The lines go to `lines` when given (which keeps them in the parent's reply), else
// straight to the parent's host as "output" events.
class SubagentTurnHost final : public TurnHost {
 public:
  SubagentTurnHost(std::string chat_id, std::string msg_id, std::string call_id, TurnHost& parent,
                   SubagentLines lines = {});

  void emit(const AgentEvent& event) override;
  void save_message(const LiveReply& reply, const std::string& status,
                    const std::optional<std::string>& error) override;
  using TurnHost::ask;
  Reply ask(const std::string& id, const nlohmann::json& request, std::stop_token token,
            const std::function<void()>& asked) override;
  bool resolve_request(const std::string& id, Reply reply) override;
  void allow_always(const std::string& rule) override;
  void set_todos(const nlohmann::json& todos) override;
  void login_expired() override;
  std::vector<std::string> take_steering() override;
  bool has_steering() override;

 private:
  std::string m_chat_id;
  std::string m_msg_id;
  std::string m_call_id;  // the parent's Agent call
  TurnHost& m_parent;
  SubagentLines m_lines;
};

// Runs the subagent's turn of `context` on this thread, with a reply of its own, and gives its
// report as the result: an error when the turn failed or ended without one. The meta holds the
// subagent's blocks, its count of tool calls, its token counts, `kind` and its model when that is
// not the parent's. A stop of `stop` throws rt::Cancelled out of the subagent's current wait.
// The lines of its calls go to `lines` (see SubagentTurnHost).
tools::ToolOutput run_subagent(TurnContext& context, const TurnContext& parent, TurnHost& parent_host,
                               const std::string& call_id, const std::string& kind,
                               const ModelRequestTimings& timings, std::stop_token stop, SubagentLines lines = {});

// The Agent tool call `call_id` of the turn of `context`: refused inside a subagent, announced as
// running, then the subagent that its input asks for, run to its end. Its lines are kept in the
// parent's reply like a command's output, and the result's meta keeps their tail as "lines" (with
// "linesSkipped", the bytes left out before it, when some were).
tools::ToolOutput agent_tool_call(TurnContext& context, TurnHost& host, Guarded<LiveReply>& live,
                                  const std::string& call_id, const nlohmann::json& input,
                                  const ModelRequestTimings& timings, std::stop_token stop);

}  // namespace velmo
