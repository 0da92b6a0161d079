// The agent's commands: starting a turn; stopping, steering, answering and re-moding a running
// turn, the list of running turns, and agent_undo. Each sync body locks, copies and sends; none
// waits.
#include "agent/mod/agent_commands.hpp"

#include "agent/mod/agent.hpp"
#include "agent/mod/agent_run.hpp"
#include "agent/mod/turn_start.hpp"
#include "agent/mod/undo.hpp"
#include "agent/tools/change_record.hpp"
#include "datadir/data_dir.hpp"
#include "common/unicode.hpp"
#include "localchats/local_chats.hpp"

#include <nlohmann/json.hpp>

namespace velmo {

namespace {

struct StartArgs {
  std::string chatId;
  std::string msgId;
  std::string providerId;
  std::string model;
  std::optional<StartOptions> options;
};
VELMO_ARGS(StartArgs, chatId, msgId, providerId, model, options)

struct ChatIdArgs {
  std::string chatId;
};
VELMO_ARGS(ChatIdArgs, chatId)

struct SteerArgs {
  std::string chatId;
  std::string text;
};
VELMO_ARGS(SteerArgs, chatId, text)

struct ReplyArgs {
  std::string chatId;
  std::string id;
  Reply reply;
};
VELMO_ARGS(ReplyArgs, chatId, id, reply)

struct SetModeArgs {
  std::string chatId;
  std::string mode;
};
VELMO_ARGS(SetModeArgs, chatId, mode)

// The run's stop is requested even before its turn task exists: the task starts stopped.
Status steer_run(Agent& agent, const SteerArgs& args) {
  const std::string_view text = trim_unicode(args.text);
  if (text.empty()) return fail("пустое дополнение");
  auto run = agent.find(args.chatId);
  if (!run) return fail("ответ уже закончился — отправьте как новый вопрос");
  run->steering.lock()->emplace_back(text);
  return {};
}

Status reply_to_run(Agent& agent, ReplyArgs args) {
  auto run = agent.find(args.chatId);
  if (!run) return fail("ответ уже закончился");
  std::optional<rt::OneShotSender<Reply>> sender;
  {
    auto pending = run->pending.lock();
    auto found = pending->find(args.id);
    if (found == pending->end()) return fail("на этот запрос уже ответили");
    sender.emplace(std::move(found->second));
    pending->erase(found);
  }
  if (!sender->send(std::move(args.reply))) return fail("ответ уже закончился");
  return {};
}

void set_run_mode(Agent& agent, const SetModeArgs& args) {
  if (auto run = agent.find(args.chatId)) run->mode->set_if_changed(parse_permission_mode(args.mode));
}

nlohmann::json list_runs(Agent& agent) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& run : agent.runs()) {
    if (!run) continue;
    LiveReply live = *run->live.lock();
    out.push_back({{"chatId", run->chat_id}, {"msgId", run->message_id}, {"state", live_reply_json(live)}});
  }
  return out;
}

// The chat, and the tool calls of its replies whose changes are taken back.
struct UndoArgs {
  std::string chatId;
  std::vector<std::string> toolUseIds;
};
VELMO_ARGS(UndoArgs, chatId, toolUseIds)

Result<std::size_t> undo_in_chat(const VelmoHome& home, const UndoArgs& args) {
  TRY(check_chat_id(args.chatId));
  return undo_agent_changes(tools::change_record_path(home.data_dir, args.chatId), args.toolUseIds);
}

}  // namespace

CommandList agent_commands() {
  return {
      // Answers null once the turn is registered, announced and spawned; the call's work lasts
      // until the turn's "end" has gone out.
      async_command<StartArgs>("agent_start", [](const CommandCall& call, StartArgs args) {
        return start_turn(call.app(), args.chatId, args.msgId, args.providerId, args.model, args.options,
                          call.work_ticket());
      }),
      sync_command<ChatIdArgs>("agent_stop", [](const CommandCall& call, ChatIdArgs args) {
        call.state<Agent>().stop(args.chatId);
        return Status{};
      }),
      sync_command<SteerArgs>("agent_steer", [](const CommandCall& call, SteerArgs args) {
        return steer_run(call.state<Agent>(), args);
      }),
      sync_command<ReplyArgs>("agent_reply", [](const CommandCall& call, ReplyArgs args) {
        return reply_to_run(call.state<Agent>(), std::move(args));
      }),
      sync_command<SetModeArgs>("agent_set_mode", [](const CommandCall& call, SetModeArgs args) {
        set_run_mode(call.state<Agent>(), args);
        return Status{};
      }),
      sync_command("agent_runs", [](const CommandCall& call) { return list_runs(call.state<Agent>()); }),
      async_command<UndoArgs>("agent_undo", [](const CommandCall& call, UndoArgs args) {
        return undo_in_chat(call.state<VelmoHome>(), args);
      }),
  };
}

}  // namespace velmo
