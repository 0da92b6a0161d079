// The interface's turn host: events to every window and the program's listeners, questions with
// a notification when nobody looks, and the stores of the reply, allow rules and todo list.
#include "agent/mod/turn_host.hpp"

#include "agent/tools/reply_content.hpp"
#include "commands/events.hpp"
#include "common/unicode.hpp"
#include "localchats/local_chats.hpp"
#include "localchats/reply_save.hpp"
#include "runtime/task.hpp"
#include "session/session.hpp"
#include "shell/notifications.hpp"
#include "storage/storage.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <utility>

namespace velmo {

namespace {

using nlohmann::json;

// The chat, read under the store lock that the caller holds; none when it is gone.
Result<std::optional<LocalChat>> read_chat_for_store(LocalChats& chats, const std::string& chat_id) {
  // The id is checked before the chats folder is searched with it, so a malformed id comes back as
  // an error, while a chat that is gone comes back as an empty optional.
  TRY(check_chat_id(chat_id));
  return read_chat_for_change(chats.chats_dir, chat_id);
}

// The `member` texts of the blocks of `type` that are not blank, joined by a blank line.
std::string joined_block_texts(const std::vector<json>& blocks, std::string_view type, const char* member) {
  // Blocks of another type, or whose member is missing or not a string, are skipped. Trimming only
  // decides whether a text is blank; the text itself is kept with its spaces: "A ", "  ", "B" give
  // "A ", a blank line, "B".
  std::string out;
  for (const json& block : blocks) {
    if (!block.is_object()) continue;
    auto kind = block.find("type");
    if (kind == block.end() || !kind->is_string() || kind->get_ref<const std::string&>() != type) continue;
    auto text = block.find(member);
    if (text == block.end() || !text->is_string()) continue;
    const auto& value = text->get_ref<const std::string&>();
    if (trim_unicode(value).empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += value;
  }
  return out;
}

// The reply's share of its message: the blocks, the texts and sources drawn from them, the
// status, the error and the token counts (none while nothing was counted).
ReplyFields reply_fields(const LiveReply& reply, const std::string& status, const std::optional<std::string>& error) {
  ReplyFields fields;
  fields.blocks = reply.blocks;
  fields.content = joined_block_texts(reply.blocks, "text", "text");
  fields.reasoning = joined_block_texts(reply.blocks, "thinking", "thinking");
  fields.sources = tools::collect_reply_sources(reply.blocks);
  fields.status = status;
  fields.error = error;
  // The context count alone does not make a usage entry: with input 0, output 0 and context 500
  // the field stays unset.
  if (reply.input != 0 || reply.output != 0)
    fields.usage = json{{"input", reply.input}, {"output", reply.output}, {"context", reply.context}};
  return fields;
}

// Reads the chat, changes its metadata and writes it back, all under the store lock; a failure or
// a missing chat changes nothing and is given back.
template <class Change>
Status change_chat_meta(LocalChats& chats, const std::string& chat_id, Change change) {
  // Held from the read to the write, so that no other holder of this lock can change the chat in
  // between and have its change overwritten by the older copy.
  std::lock_guard lock(chats.mutex);
  TRY(check_chat_id(chat_id));
  // A chat the store wrote lately (the turn's own saves) is changed in place.
  if (std::optional<Status> changed = change_chat_meta_in_place(chats, chat_id, change)) return *changed;
  // Reached only when the in-place change gave no status at all. A failed in-place change has
  // already returned, so it is not tried again from the stored chat.
  std::optional<LocalChat> chat = TRY(read_chat_for_store(chats, chat_id));
  if (!chat) return fail("чат не найден — возможно, его удалили");
  change(chat->meta);
  return write_chat_and_index(chats, *chat);
}

}  // namespace

// Besides being returned, a failure is printed here, because save_message drops the status.
Status save_reply_blocking(LocalChats& chats, const std::string& chat_id, const std::string& message_id,
                           const std::string& model, const LiveReply& reply, const std::string& status,
                           const std::optional<std::string>& error) {
  Status saved = save_chat_reply(chats, chat_id, message_id, model, reply_fields(reply, status, error));
  if (!saved) fmt::print(stderr, "агент: не удалось сохранить ответ: {}\n", saved.error());
  return saved;
}

// A rule the chat already has is not added again, so answering "always" twice for the same rule
// leaves one entry.
Status add_allow_rule_blocking(LocalChats& chats, const std::string& chat_id, const std::string& rule) {
  Status saved = change_chat_meta(chats, chat_id, [&](LocalChatMeta& meta) {
    if (std::ranges::find(meta.allow, rule) == meta.allow.end()) meta.allow.push_back(rule);
  });
  if (!saved) return fail(fmt::format("не удалось сохранить разрешение «{}»: {}", rule, saved.error()));
  return {};
}

// The given list replaces the stored one whole; nothing is merged.
Status save_todos_blocking(LocalChats& chats, const std::string& chat_id, const json& todos) {
  Status saved = change_chat_meta(chats, chat_id, [&](LocalChatMeta& meta) { meta.todos = todos; });
  if (!saved) return fail(fmt::format("не удалось сохранить список задач: {}", saved.error()));
  return {};
}

// The event callback keeps `this`, so the host must stay at its address while events can be
// emitted. The failure list is shared, because queued store jobs hold it too.
UiTurnHost::UiTurnHost(desktop::AppHandle app, std::shared_ptr<AgentRun> run, std::optional<std::string> login_token)
    : m_app(std::move(app)),
      m_run(std::move(run)),
      m_login_token(std::move(login_token)),
      m_store_failures(std::make_shared<Guarded<std::vector<std::string>>>()),
      m_events([this](const AgentEvent& event) { (void)emit_event_text(m_app, "agent", agent_event_text(event)); }),
      m_stores("agent-stores") {}

void UiTurnHost::emit(const AgentEvent& event) { m_events.emit(event); }

void UiTurnHost::save_message(const LiveReply& reply, const std::string& status,
                              const std::optional<std::string>& error) {
  (void)save_final_message(reply, status, error);
}

Status UiTurnHost::save_final_message(const LiveReply& reply, const std::string& status,
                                      const std::optional<std::string>& error) {
  // The allow rules and todo lists stored before reach the chat first.
  m_stores.wait_idle({});
  return save_reply_blocking(m_app.state<LocalChats>(), m_run->chat_id, m_run->message_id, m_run->model, reply,
                             status, error);
}

// Waits for the queued jobs first, so their failures are included, then empties the list under its
// lock: each failure is handed out once.
std::vector<std::string> UiTurnHost::take_store_failures() {
  m_stores.wait_idle({});
  return std::exchange(*m_store_failures->lock(), {});
}

// Blocks the calling thread until resolve_request sends an answer for `id` or `token` stops the
// wait. The sender is registered before the request is announced, so an answer that comes at once
// already finds it.
Reply UiTurnHost::ask(const std::string& id, const json& request, std::stop_token token,
                      const std::function<void()>& asked) {
  auto [sender, receiver] = rt::oneshot<Reply>();
  // Declared outside the locked block so that an earlier sender under the same id is destroyed
  // after the lock is released; its waiter then does not wake into a held lock.
  std::optional<rt::OneShotSender<Reply>> replaced;
  {
    auto pending = m_run->pending.lock();
    if (auto earlier = pending->find(id); earlier != pending->end()) replaced.emplace(std::move(earlier->second));
    pending->insert_or_assign(id, std::move(sender));
  }
  replaced.reset();  // its waiter gets the empty answer
  // Recorded before the event goes out, so that whoever reads the live reply on hearing the event
  // finds the question there.
  m_run->live.lock()->asks.push_back(request);
  emit(agent_event::Ask{m_run->chat_id, m_run->message_id, request});
  notify_unless_focused(request);
  if (asked) asked();

  auto got = receiver.wait(token);
  // A stopped turn throws, while a sender dropped without an answer yields a default Reply, so the
  // caller can tell the two apart.
  if (got.status() == rt::RecvStatus::cancelled) throw rt::Cancelled();
  Reply reply = got ? std::move(*got) : Reply{};

  {
    auto live = m_run->live.lock();
    std::erase_if(live->asks, [&](const json& ask) {
      auto ask_id = ask.find("id");
      return ask.is_object() && ask_id != ask.end() && ask_id->is_string() && *ask_id == id;
    });
  }
  emit(agent_event::Answered{m_run->chat_id, m_run->message_id, id});
  return reply;
}

// One focused window is enough to stay silent. A window whose focus cannot be read counts as
// unfocused, so doubt leads to a notification.
void UiTurnHost::notify_unless_focused(const json& request) {
  for (const desktop::Window& window : m_app.windows()) {
    if (window.is_focused().value_or(false)) return;
  }
  // A request with no string "tool" member gets the permission wording.
  auto tool = request.find("tool");
  const bool question = tool != request.end() && tool->is_string() && *tool == "AskUserQuestion";
  if (question) {
    (void)notify(m_app, "Вельмо задаёт вопрос", "Откройте чат, чтобы ответить");
  } else {
    (void)notify(m_app, "Вельмо ждёт разрешения", "Откройте чат, чтобы разрешить или отклонить действие");
  }
}

// The sender is taken and erased under one lock, so of two answers to the same id only the first
// finds it and the second gets false. Sending happens after the lock is released.
bool UiTurnHost::resolve_request(const std::string& id, Reply reply) {
  std::optional<rt::OneShotSender<Reply>> sender;
  {
    auto pending = m_run->pending.lock();
    auto found = pending->find(id);
    if (found == pending->end()) return false;
    sender.emplace(std::move(found->second));
    pending->erase(found);
  }
  (void)sender->send(std::move(reply));
  // Tells that the id was pending, not that the waiter received the answer: the outcome of the
  // send is ignored.
  return true;
}

// Returns before the rule is stored. The job owns copies and shared pointers, so it uses nothing
// of the host itself, and a failure waits in the shared list for take_store_failures.
void UiTurnHost::allow_always(const std::string& rule) {
  m_stores.post([chats = m_app.shared_state<LocalChats>(), chat_id = m_run->chat_id, rule,
                 failures = m_store_failures] {
    Status saved = add_allow_rule_blocking(*chats, chat_id, rule);
    if (!saved) failures->lock()->push_back(saved.error());
  });
}

// Windows get the new list before it is stored, so they do not wait for the write; a failed write
// surfaces only through take_store_failures.
void UiTurnHost::set_todos(const json& todos) {
  emit(agent_event::Todos{m_run->chat_id, todos});
  m_stores.post([chats = m_app.shared_state<LocalChats>(), chat_id = m_run->chat_id, todos,
                 failures = m_store_failures] {
    Status saved = save_todos_blocking(*chats, chat_id, todos);
    if (!saved) failures->lock()->push_back(saved.error());
  });
}

// Does nothing for a host built without a token. Otherwise it passes the token the host was built
// with, not whichever login is current by now.
void UiTurnHost::login_expired() {
  if (m_login_token) clear_login_if_current(m_app.state<Session>(), m_app, *m_login_token);
}

// Reading and emptying happen under one lock, so a message added meanwhile is either in this batch
// or left for the next.
std::vector<std::string> UiTurnHost::take_steering() { return std::exchange(*m_run->steering.lock(), {}); }

// Only looks: the messages stay queued until take_steering.
bool UiTurnHost::has_steering() { return !m_run->steering.lock()->empty(); }

}  // namespace velmo
