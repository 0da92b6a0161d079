// Starting an agent turn for one message of a chat, and finishing it: the turn's context gathered
// from the chat, the provider, the project and the preferences; the run registered, announced,
// stored "streaming" and spawned; at its end the reply stored with its status, the run removed
// and "end" announced.
#pragma once

#include "agent/mod/turn_context.hpp"
#include "common/result.hpp"
#include "runtime/task.hpp"

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {
class AppHandle;
}

namespace velmo {

struct AgentRun;
struct LocalMessage;
struct ModelRequestTimings;
struct StartOptions;
class TurnHost;

// Everything the turn needs, before anything is registered: the model checked, the chat free and
// loaded, the provider resolved, the project folder and mode settled, the history, the system
// text and the tools' shared objects. The context's mode channel is left for the run to give.
// Fails with "не выбрана модель", "в этом чате уже идёт ответ — дождитесь его или остановите",
// the chat store's and resolve_provider's messages, or "Проект на сервере недоступен: {}". A stop
// ends the waits on a remote project at once.
[[nodiscard]] Result<TurnContext> prepare_turn(const desktop::AppHandle& app, const std::string& chat_id,
                                               const std::string& msg_id, const std::string& provider_id,
                                               std::string_view model, const StartOptions& options,
                                               std::stop_token stop = {});

// Starts the turn: prepared, registered (one per chat), one more running turn for keep-awake,
// "start" emitted, the reply stored "streaming", the turn spawned. The caller does not wait for
// the turn. `work` is kept until "end" has gone out. Fails with prepare_turn's messages, the
// busy message when another start registered the chat's turn first, or "ответ остановлен" when
// the chat was stopped while the turn was prepared.
[[nodiscard]] Status start_turn(const desktop::AppHandle& app, const std::string& chat_id, const std::string& msg_id,
                                const std::string& provider_id, std::string_view model,
                                const std::optional<StartOptions>& options, std::shared_ptr<void> work = {});

// The spawned turn's body: the turn loop with the run's reply, to its end.
[[nodiscard]] Status turn_task(TurnContext& context, TurnHost& host, AgentRun& run,
                               const ModelRequestTimings& timings, std::stop_token stop);

// How a turn ended, as the stored message and "end" say it.
struct TurnEnd {
  std::string status;  // "done", "error" or "stopped"
  std::optional<std::string> error;

  bool operator==(const TurnEnd&) const = default;
};
TurnEnd turn_end(const rt::Outcome<void>& outcome);

// After the turn task has ended with `outcome`: the reply stored with its status, the run
// removed (unless a later one took the chat), one running turn fewer, and "end" emitted with the
// additions still queued as its notes.
void finish_run(const desktop::AppHandle& app, const rt::Outcome<void>& outcome, AgentRun& run, TurnHost& host);

// The chat's stored messages before the turn's own message `msg_id`, as the model is given them:
// the user's, and the assistant's that are "done" or "stopped".
std::vector<ChatMessage> history_to_messages(const std::vector<LocalMessage>& messages, std::string_view msg_id);

// The turn's system text: the memory and the user's extra text, then the project's instructions;
// none when all are empty.
std::optional<std::string> turn_system_text(const std::optional<std::string>& memory_text,
                                            const std::optional<std::string>& user_system,
                                            const std::optional<std::string>& instructions);

}  // namespace velmo
