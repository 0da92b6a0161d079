// What a running turn needs of its owner: report progress, store its message, ask the user, keep
// an allow rule and the todo list, drop an expired login, take the user's additions. A turn
// never touches windows, chat files or the user itself; the interface's turns go through
// UiTurnHost, and the stores behind it are here too.
#pragma once

#include "agent/mod/agent_events.hpp"
#include "agent/mod/agent_run.hpp"
#include "agent/mod/output_pacer.hpp"
#include "common/result.hpp"
#include "desktop/app_handle.hpp"
#include "guarded/guarded.hpp"
#include "runtime/serial_queue.hpp"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace velmo {

struct LocalChats;

class TurnHost {
 public:
  virtual ~TurnHost() = default;

  // Returns at once and never fails the turn.
  virtual void emit(const AgentEvent& event) = 0;
  // Returns when the message has been written or its failure reported.
  virtual void save_message(const LiveReply& reply, const std::string& status,
                            const std::optional<std::string>& error) = 0;
  // The turn's last save of its message: as save_message, with its failure given back so that the
  // turn ends with it.
  virtual Status save_final_message(const LiveReply& reply, const std::string& status,
                                    const std::optional<std::string>& error) {
    save_message(reply, status, error);
    return {};
  }
  // Waits for the stores that return without waiting (allow rules, todo lists) and gives the
  // failures among them since the last call, as texts for the user.
  virtual std::vector<std::string> take_store_failures() { return {}; }
  // Waits for the user's answer to the request (an object with an "id"); a later ask or answer
  // of the same id ends the wait. `asked` (when set) runs once the request waits, so that a
  // resolve_request from then on reaches it. Throws rt::Cancelled when `token` is stopped first.
  virtual Reply ask(const std::string& id, const nlohmann::json& request, std::stop_token token,
                    const std::function<void()>& asked) = 0;
  Reply ask(const std::string& id, const nlohmann::json& request, std::stop_token token) {
    return ask(id, request, std::move(token), {});
  }
  // Answers a waiting ask of that id; nothing when none waits. Whether this answer reached it:
  // false when the ask was answered already (the first answer wins) or none waits.
  virtual bool resolve_request(const std::string& id, Reply reply) = 0;
  // The rule will be stored with the chat; returns without waiting.
  virtual void allow_always(const std::string& rule) = 0;
  // The interface is told and the list will be stored; returns without waiting.
  virtual void set_todos(const nlohmann::json& todos) = 0;
  // The service refused the turn's login: it is dropped and announced.
  virtual void login_expired() = 0;
  // Every queued addition, oldest first; the queue is empty afterwards.
  virtual std::vector<std::string> take_steering() = 0;
  virtual bool has_steering() = 0;
};

// The host of a turn that the interface sees. Its calls' output events are paced (OutputPacer).
// The stores that do not wait run one after another on the run's own queue, so they reach the chat
// in the order of the calls.
class UiTurnHost final : public TurnHost {
 public:
  // `login_token`: the service login the turn's requests carry, when they carry one.
  UiTurnHost(desktop::AppHandle app, std::shared_ptr<AgentRun> run, std::optional<std::string> login_token);

  void emit(const AgentEvent& event) override;
  void save_message(const LiveReply& reply, const std::string& status,
                    const std::optional<std::string>& error) override;
  Status save_final_message(const LiveReply& reply, const std::string& status,
                            const std::optional<std::string>& error) override;
  std::vector<std::string> take_store_failures() override;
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
  // Tells the user that the turn waits, unless one of the windows has focus.
  void notify_unless_focused(const nlohmann::json& request);

  desktop::AppHandle m_app;
  std::shared_ptr<AgentRun> m_run;
  std::optional<std::string> m_login_token;
  std::shared_ptr<Guarded<std::vector<std::string>>> m_store_failures;
  OutputPacer m_events;      // after m_app, which its sink uses
  rt::SerialQueue m_stores;  // last: its destructor waits for the stores posted
};

// The stores. Each takes the store lock for its whole read, change and write.

// Writes the reply into its assistant message (made when the chat has none of that id) with the
// status and error, and the chat's update time (save_chat_reply). A failure is given back and
// goes to standard error as "агент: не удалось сохранить ответ: {}".
Status save_reply_blocking(LocalChats& chats, const std::string& chat_id, const std::string& message_id,
                           const std::string& model, const LiveReply& reply, const std::string& status,
                           const std::optional<std::string>& error);
// Adds the rule to the chat's allow list unless it is there. Fails with "не удалось сохранить
// разрешение «{rule}»: {reason}".
[[nodiscard]] Status add_allow_rule_blocking(LocalChats& chats, const std::string& chat_id, const std::string& rule);
// Replaces the chat's todo list. Fails with "не удалось сохранить список задач: {reason}".
[[nodiscard]] Status save_todos_blocking(LocalChats& chats, const std::string& chat_id, const nlohmann::json& todos);

}  // namespace velmo
