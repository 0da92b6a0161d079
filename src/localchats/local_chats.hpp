// The local chat store: one JSON Lines file per chat in the "chats" folder of the data directory,
// with the index "index.json" beside them so that a list parses only the files that changed.
// The chat files are authoritative; the index is compared with a folder scan on every list, save
// and delete.
#pragma once

#include "common/result.hpp"
#include "datadir/migration.hpp"
#include "localchats/chat_records.hpp"
#include "localchats/reply_tail.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// The shared state object. The folders appear when the first file is written into them.
struct LocalChats {
  LocalChats(std::filesystem::path chats, std::filesystem::path attachments)
      : chats_dir(std::move(chats)), attachments_dir(std::move(attachments)) {}

  const std::filesystem::path chats_dir;        // "chats" in the data directory
  const std::filesystem::path attachments_dir;  // "attachments" in the data directory
  std::mutex mutex;                             // the store lock; not re-entrant
  ReplyTails reply_tails;                       // the last lines held for saves in place; under the lock
};

// The store on `data_dir`. Converts the chats of the old single-file format ("<id>.json") found
// in its chats folder; problems go to standard error. Never fails.
std::shared_ptr<LocalChats> init_local_chats(const std::filesystem::path& data_dir);

// The migration's share of the chats step: a store of its own on the data directory.
std::unique_ptr<LegacyChatImport> make_legacy_chat_import(const std::filesystem::path& data_dir);

// Fails with "недопустимый id чата" unless `id` is a valid id other than "index" in any case.
[[nodiscard]] Status check_chat_id(std::string_view id);

std::filesystem::path chat_file_path(const std::filesystem::path& chats_dir, std::string_view id);

// The record of the changes the agent's tools made to files in a chat's turns (old contents
// kept for undo): "agent-changes/{id}.jsonl" in the data directory. It goes with the chat.
std::filesystem::path chat_changes_path(const std::filesystem::path& data_dir, std::string_view id);

// A chat of the old single-file format; nothing when the file does not exist. Fails with
// "не удалось прочитать {}: {}" or the parser's message.
[[nodiscard]] Result<std::optional<LocalChat>> read_legacy_chat(const std::filesystem::path& path);

// The operations below take no lock: the caller holds LocalChats::mutex.

// The chat; nothing when its file does not exist. A link in its place is not followed. Fails with
// "не удалось прочитать чат: {}" or "файл чата повреждён". Such a file, and one with lines that
// cannot be read (skipped), is reported on standard error with the chat's id, once until the
// file changes.
[[nodiscard]] Result<std::optional<LocalChat>> read_chat_file(const std::filesystem::path& chats_dir,
                                                              std::string_view id);

// The chat as read_chat_file reads it, for a change that writes it back: a file with a line over
// kChatLineMaxBytes, which the reader leaves out, is refused with "не удалось сохранить чат:
// строка {n} его файла длиннее 96 МБ и не читается — файл оставлен как есть".
[[nodiscard]] Result<std::optional<LocalChat>> read_chat_for_change(const std::filesystem::path& chats_dir,
                                                                    std::string_view id);

// Writes the chat's file whole, every line within kChatLineMaxBytes (chat_file_text_within), and
// gives its stamp. Fails with "не удалось сохранить чат: {}" or chat_file_text_within's message.
[[nodiscard]] Result<Stamp> write_chat_file(const std::filesystem::path& chats_dir, const LocalChat& chat);

// The chat files by id, in ascending byte order; empty when the folder is missing. Fails with
// "не удалось прочитать папку чатов: {}".
[[nodiscard]] Result<std::map<std::string, Stamp>> scan_chats_folder(const std::filesystem::path& chats_dir);

// The index made to agree with the chat files (rewritten when it did not), in ascending id order.
[[nodiscard]] Result<std::vector<IndexEntry>> load_chats_index(LocalChats& chats);

// Writes the chat's file and its entry of the index, and holds the file's last lines for the
// saves of a running reply (reply_save.hpp, where this is defined).
[[nodiscard]] Status write_chat_and_index(LocalChats& chats, const LocalChat& chat);

// The operations below take the store lock themselves.

[[nodiscard]] Result<LocalChat> get_local_chat(LocalChats& chats, std::string_view id);

// Saves the chat as the caller gives it, except what others own: a stored chat keeps its `todos`,
// and while an agent turn writes the reply `reply_id`, its stored `allow` list and that message.
[[nodiscard]] Status save_local_chat(LocalChats& chats, LocalChat chat,
                                     const std::optional<std::string>& reply_id = std::nullopt);

// Removes the chat's file, its index entry and the attachment files no other chat names.
[[nodiscard]] Status delete_local_chat(LocalChats& chats, std::string_view id);

// Every chat's metadata, pinned first, then the latest updated; with a query, only the chats
// whose title or a message contains it, in any case.
[[nodiscard]] Result<std::vector<LocalChatMeta>> list_local_chats(LocalChats& chats,
                                                                   const std::optional<std::string>& query = {});

}  // namespace velmo
