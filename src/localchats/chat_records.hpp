// The records of a local chat and their text: the chat's metadata, its messages and their
// attachments, the line records of a chat file, a whole chat as one object, and the index entry
// with the stamp of a chat file on disk.
#pragma once

#include "common/bounded_json.hpp"
#include "common/result.hpp"
#include "storage/storage.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velmo {

struct Attachment {
  std::string path;  // as a rule inside the attachments folder
  std::string name;  // shown to the user
  std::string mime;
  std::optional<std::uint64_t> size;

  bool operator==(const Attachment&) const = default;
};

struct LocalChatMeta {
  std::string id;
  std::string title;
  std::string providerId;
  std::string model;
  bool pinned = false;
  std::int64_t createdAt = 0;  // seconds since 1970
  std::int64_t updatedAt = 0;
  std::optional<std::string> cwd;
  std::optional<std::string> mode;
  std::vector<std::string> allow;
  std::optional<nlohmann::json> todos;  // kept as given
  bool archived = false;
  std::optional<std::string> group;

  bool operator==(const LocalChatMeta&) const = default;
};

struct LocalMessage {
  std::string id;
  std::string role;
  std::string content;
  std::string reasoning;
  std::optional<std::string> model;
  std::string status;
  std::optional<std::string> error;
  std::vector<Attachment> attachments;
  std::int64_t createdAt = 0;
  std::optional<nlohmann::json> usage;  // kept as given
  std::vector<nlohmann::json> sources;  // kept as given
  std::vector<nlohmann::json> blocks;   // kept as given

  bool operator==(const LocalMessage&) const = default;
};

struct LocalChat {
  LocalChatMeta meta;
  std::vector<LocalMessage> messages;

  bool operator==(const LocalChat&) const = default;
};

// A chat file's size and modification time (nanoseconds since 1970) when it was last seen.
struct Stamp {
  std::uint64_t size = 0;
  std::uint64_t modified = 0;

  bool operator==(const Stamp&) const = default;
};

struct IndexEntry {
  LocalChatMeta meta;
  Stamp stamp;

  bool operator==(const IndexEntry&) const = default;
};

// A timestamp member: any JSON number, in seconds, or in milliseconds when its magnitude is at
// least 1e11; truncated toward zero and saturated to 64 bits. Fails for any other JSON type.
[[nodiscard]] Result<std::int64_t> normalize_timestamp(const nlohmann::json& value);

// Readers of one record from a JSON value. A wrong type, a missing required member or a known
// member given twice (as `read_json` reports it in `repeated`) fails with the reader's message
// ("missing field `{}`", "duplicate field `{}`", "invalid type: {}, expected {}").
[[nodiscard]] Result<LocalChat> local_chat_from_json(const nlohmann::json& value,
                                                     const std::vector<RepeatedKey>& repeated = {});
[[nodiscard]] Result<LocalChatMeta> chat_meta_from_json(const nlohmann::json& value);
// The same reader for a chat that a command receives as an argument.
[[nodiscard]] Result<LocalChat> read_record(const nlohmann::json& value, std::type_identity<LocalChat>);
[[nodiscard]] Result<Attachment> attachment_from_json(const nlohmann::json& value);
// An attachment that a request names (a message's file, a tool result's snapshot): the object,
// or an array of its four values in the order path, name, mime, size (the later ones may be left
// out).
[[nodiscard]] Result<Attachment> read_record(const nlohmann::json& value, std::type_identity<Attachment>);

// One JSON text of a whole chat (the old single-file format): one object, white space around it.
[[nodiscard]] Result<LocalChat> parse_local_chat(std::string_view text);

// The index file's text: one JSON array of entries.
[[nodiscard]] Result<std::vector<IndexEntry>> parse_chats_index(std::string_view text);

// Writers, with the members in their fixed order and the omission rules.
void put_chat_meta_members(nlohmann::ordered_json& object, const LocalChatMeta& meta);
nlohmann::ordered_json chat_meta_json(const LocalChatMeta& meta);
nlohmann::ordered_json attachment_json(const Attachment& attachment);
nlohmann::ordered_json message_json(const LocalMessage& message);
nlohmann::ordered_json local_chat_json(const LocalChat& chat);
// The same value as local_chat_json, its members in ascending order, made from the chat's own
// strings (moved, not copied): what an opened chat is answered with, one copy of it at a time.
nlohmann::json local_chat_answer(LocalChat&& chat);

// The longest line of a chat file (its line feed not counted), for the writer and the reader
// alike: the largest message the page sends fits in it.
inline constexpr std::size_t kChatLineMaxBytes = std::size_t{96} << 20;

// The text of a chat file: the meta line, then one line per message, each compact JSON ending
// with a line feed.
std::string chat_file_text(const LocalChat& chat);

// One line of a chat file, without its line feed: the meta record, and a message record within
// `line_cap` as chat_file_text_within fits it (or its failure).
std::string chat_meta_line(const LocalChatMeta& meta);
[[nodiscard]] Result<std::string> chat_message_line_within(const LocalMessage& message,
                                                           std::size_t line_cap = kChatLineMaxBytes);

// One entry of the index file as save_chats_index writes it (compact JSON, no separator).
std::string index_entry_text(const IndexEntry& entry);

// The same text with no line over `line_cap` bytes: a message over it is written with the
// outputs its oldest tool results keep for the interface cut first, then the texts of those
// results (their start and end kept); each block cut is marked "cut": true. Fails with "не удалось
// сохранить чат: сообщение слишком большое даже с сокращёнными выводами инструментов" when a line
// is still over.
[[nodiscard]] Result<std::string> chat_file_text_within(const LocalChat& chat,
                                                        std::size_t line_cap = kChatLineMaxBytes);

// What a chat file's bytes hold for the chat `id`: unreadable lines are skipped (and counted in
// `skipped_lines` when given), the last meta line wins, a repeated message id replaces the
// earlier message in its place, a file of messages only gets made-up metadata, and the id is
// always `id`. "файл чата повреждён" when no line is a record.
[[nodiscard]] Result<LocalChat> interpret_chat_text(std::string_view bytes, std::string_view id,
                                                    std::size_t* skipped_lines = nullptr);

// The stamp of the file at `path` (links followed); zeros when it cannot be read.
Stamp file_stamp(const std::filesystem::path& path);

// Writes the index whole, compact, through the atomic writer. Fails with
// "не удалось сохранить {file name}: {error}".
[[nodiscard]] Status save_chats_index(const JsonFile& file, const std::vector<IndexEntry>& entries);

}  // namespace velmo
