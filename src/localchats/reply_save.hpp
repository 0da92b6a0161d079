// The save of an agent turn's running reply. A chat written whole (write_chat_and_index: the
// page's save of the question and the empty reply, say) leaves its last message's line at the
// end of its file and its entry among the last of the index, and the store holds both files;
// while nobody else changes them, a save of that message writes only its lines at the end of the
// chat file and those entries at the end of the index. So a save costs what the reply holds,
// not what the chat or the store holds; otherwise it reads and writes the chat whole.
#pragma once

#include "common/result.hpp"
#include "localchats/local_chats.hpp"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// What a turn writes into its reply message; the message's other members stay as stored.
struct ReplyFields {
  std::vector<nlohmann::json> blocks;
  std::string content;
  std::string reasoning;
  std::vector<nlohmann::json> sources;
  std::string status;
  std::optional<std::string> error;
  std::optional<nlohmann::json> usage;
};

// Writes the fields into the chat's message `message_id` (an assistant message of `model`,
// created now, when the chat has none) and sets the chat's update time, all under the store
// lock. A kill at any moment leaves every other message whole and the reply as of this save or
// the one before. Fails with "недопустимый id чата", "чат не найден — возможно, его удалили" or
// the store's messages for reading and writing the chat and the index.
[[nodiscard]] Status save_chat_reply(LocalChats& chats, std::string_view chat_id, const std::string& message_id,
                                     const std::string& model, ReplyFields fields);

// Changes the chat's metadata by writing its last lines anew, when the store holds them (it wrote
// the chat lately) and nobody else changed the chat file since; nothing when it does not, and
// the caller then reads and writes the chat whole. The caller holds the store lock.
[[nodiscard]] std::optional<Status> change_chat_meta_in_place(LocalChats& chats, std::string_view chat_id,
                                                              const std::function<void(LocalChatMeta&)>& change);

// For tests of what a kill leaves on disk: called after each step of a save that writes in place
// ("appended", "appended flushed", "moved", "moved flushed", "cut", "index written"; with a hook
// set, each write goes in two halves with "… half" between them). None by default.
using ReplySaveStepHook = void (*)(std::string_view step);
void set_reply_save_step_hook(ReplySaveStepHook hook);

}  // namespace velmo
