// A change of a stored chat that names what it changes: some of its metadata fields and some
// messages, applied to the chat as it is stored at that moment, under the store lock. The page
// changes chats this way, so that it never writes back a chat it read earlier over what an agent
// turn stored since.
#pragma once

#include "common/result.hpp"
#include "localchats/chat_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

struct LocalChats;

// The metadata fields a change may name; an absent member is left as it is. The optional fields
// of a chat (`cwd`, `mode`, `group`) are removed by a value that holds nothing. A chat's `todos`,
// `allow`, `id` and times are not among them: the agent and the store own those.
struct ChatFields {
  std::optional<std::string> title;
  std::optional<std::string> providerId;
  std::optional<std::string> model;
  std::optional<bool> pinned;
  std::optional<bool> archived;
  std::optional<std::optional<std::string>> cwd;
  std::optional<std::optional<std::string>> mode;
  std::optional<std::optional<std::string>> group;

  bool operator==(const ChatFields&) const = default;
};

struct ChatChange {
  ChatFields fields;
  // Each message takes the place of the stored one with its id, or goes at the end.
  std::vector<LocalMessage> messages;
  // The values the named fields must hold for the change to be made ("a title only while the chat
  // has none"); a chat that differs is left as it is.
  ChatFields expect;
};

// Whether the chat's metadata holds every value `expect` names.
bool chat_fields_hold(const LocalChatMeta& meta, const ChatFields& expect);

// Applies the change to the stored chat `id` and gives the chat as it is stored afterwards. A
// message with the id `reply_id` (the reply an agent turn of the chat is writing) keeps the
// stored copy. A change that alters nothing writes nothing; one that does sets `updatedAt` to
// `now`. Fails with "недопустимый id чата", "чат не найден — возможно, его удалили" or the store's
// read and write messages, and then changes nothing.
[[nodiscard]] Result<LocalChat> change_local_chat(LocalChats& chats, std::string_view id, const ChatChange& change,
                                                  const std::optional<std::string>& reply_id, std::int64_t now);

}  // namespace velmo
