/*
 * Changes a stored chat by reading it, testing the expected values, altering a copy and writing
 * that copy, all under one hold of the store lock. Nothing is written until the copy is complete
 * and differs from what was read, so an early return leaves the store as it was.
 */
#include "localchats/chat_fields.hpp"

#include "localchats/local_chats.hpp"

#include <algorithm>
#include <mutex>

namespace velmo {

namespace {

// For `cwd`, `mode` and `group`, T is itself an optional: an absent outer value accepts anything,
// while a present outer one with an empty inner value requires the stored field to be empty.
template <class T>
bool field_holds(const std::optional<T>& wanted, const T& stored) {
  return !wanted || *wanted == stored;
}

// By the same nesting, a present but empty inner value clears the stored field.
template <class T>
void assign_field(T& stored, const std::optional<T>& given) {
  if (given) stored = *given;
}

void apply_fields(LocalChatMeta& meta, const ChatFields& fields) {
  assign_field(meta.title, fields.title);
  assign_field(meta.providerId, fields.providerId);
  assign_field(meta.model, fields.model);
  assign_field(meta.pinned, fields.pinned);
  assign_field(meta.archived, fields.archived);
  assign_field(meta.cwd, fields.cwd);
  assign_field(meta.mode, fields.mode);
  assign_field(meta.group, fields.group);
}

void put_message(std::vector<LocalMessage>& messages, const LocalMessage& message) {
  auto same = std::ranges::find_if(messages, [&](const LocalMessage& m) { return m.id == message.id; });
  if (same != messages.end()) {
    *same = message;
  } else {
    messages.push_back(message);
  }
}

}  // namespace

bool chat_fields_hold(const LocalChatMeta& meta, const ChatFields& expect) {
  return field_holds(expect.title, meta.title) && field_holds(expect.providerId, meta.providerId) &&
         field_holds(expect.model, meta.model) && field_holds(expect.pinned, meta.pinned) &&
         field_holds(expect.archived, meta.archived) && field_holds(expect.cwd, meta.cwd) &&
         field_holds(expect.mode, meta.mode) && field_holds(expect.group, meta.group);
}

Result<LocalChat> change_local_chat(LocalChats& chats, std::string_view id, const ChatChange& change,
                                    const std::optional<std::string>& reply_id, std::int64_t now) {
  TRY(check_chat_id(id));
  std::lock_guard lock(chats.mutex);
  std::optional<LocalChat> stored = TRY(read_chat_for_change(chats.chats_dir, id));
  if (!stored) return fail("чат не найден — возможно, его удалили");
  // An unmet expectation is not an error: the caller gets the unchanged chat and has to look at it
  // to tell.
  if (!chat_fields_hold(stored->meta, change.expect)) return std::move(*stored);
  LocalChat changed = *stored;
  apply_fields(changed.meta, change.fields);
  for (const LocalMessage& message : change.messages) {
    if (reply_id && message.id == *reply_id) continue;
    put_message(changed.messages, message);
  }
  // Compared before `updatedAt` is set, since the new time alone would make nearly every change
  // look real.
  if (changed == *stored) return std::move(*stored);
  changed.meta.updatedAt = now;
  TRY(write_chat_and_index(chats, changed));
  return changed;
}

}  // namespace velmo
