/*
 * Turns calls from the interface into operations on the shared chat store and answers with JSON or
 * an error text. Named arguments are parsed into small structs, with the read_record overloads
 * handling the parts of a chat change, before a handler in the table at the end runs; posted
 * attachment bytes come raw, with their name and type in headers. The handlers that save or update
 * a chat first ask ChatTurns which message a running turn is writing, and hand that id on so the
 * store can protect it. No lock is taken here: the store's get, save, delete and list take its
 * mutex themselves, and it is not re-entrant.
 */
#include "localchats/local_chats_commands.hpp"

#include "api/api.hpp"
#include "api/site_files.hpp"
#include "common/ascii.hpp"
#include "common/json_complaints.hpp"
#include "common/percent.hpp"
#include "commands/record_fields.hpp"
#include "localchats/attachments.hpp"
#include "localchats/chat_fields.hpp"
#include "localchats/chat_turns.hpp"
#include "localchats/local_chats.hpp"
#include "localchats/usage.hpp"
#include "storage/storage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace velmo {

// The messages of a chat change, each read as the chat reader reads a chat's messages.
struct ChatMessages {
  std::vector<LocalMessage> list;
};

namespace {

// A text field: a string; null is refused, as the chat reader refuses it.
Status read_text_field(const RecordFields& fields, std::string_view key, std::optional<std::string>& out) {
  const nlohmann::json* value = fields.find(key);
  // A missing key is no error: `out` stays empty, which is how a change tells "not named" from a
  // new value.
  if (!value) return {};
  if (!value->is_string()) return fail(invalid_type_text(*value, "a string"));
  out = value->get<std::string>();
  return {};
}

Status read_flag_field(const RecordFields& fields, std::string_view key, std::optional<bool>& out) {
  const nlohmann::json* value = fields.find(key);
  if (!value) return {};
  // Only JSON true and false pass; 0, 1, "true" and null fail with the type message.
  if (!value->is_boolean()) return fail(invalid_type_text(*value, "a boolean"));
  out = value->get<bool>();
  return {};
}

// A field the chat may lack: a string, or null for "none".
Status read_optional_field(const RecordFields& fields, std::string_view key,
                           std::optional<std::optional<std::string>>& out) {
  // Three outcomes: a missing key leaves the outer optional empty, null sets it around an empty
  // inner one, and a string fills both. So {} says nothing about `cwd`, while {"cwd": null} names
  // it as "none".
  const nlohmann::json* value = fields.find(key);
  if (!value) return {};
  if (value->is_null()) {
    // The inner type is spelled out on purpose: assigning std::nullopt would empty the outer
    // optional, and null would then look like a missing key.
    out = std::optional<std::string>();
    return {};
  }
  if (!value->is_string()) return fail(invalid_type_text(*value, "a string"));
  out = value->get<std::string>();
  return {};
}

}  // namespace

// The fields of a chat change (or of its expectation); members it does not name are ignored.
Result<ChatFields> read_record(const nlohmann::json& value, std::type_identity<ChatFields>) {
  const RecordFields fields = TRY(RecordFields::of(value, "struct ChatFields"));
  ChatFields out;
  // The first field of a wrong type ends the reading with its error, and `out` is dropped, so a
  // half-read change never reaches the store.
  TRY(read_text_field(fields, "title", out.title));
  TRY(read_text_field(fields, "providerId", out.providerId));
  TRY(read_text_field(fields, "model", out.model));
  TRY(read_flag_field(fields, "pinned", out.pinned));
  TRY(read_flag_field(fields, "archived", out.archived));
  TRY(read_optional_field(fields, "cwd", out.cwd));
  TRY(read_optional_field(fields, "mode", out.mode));
  TRY(read_optional_field(fields, "group", out.group));
  return out;
}

Result<ChatMessages> read_record(const nlohmann::json& value, std::type_identity<ChatMessages>) {
  if (!value.is_array()) return fail(invalid_type_text(value, "a sequence"));
  // The array is put into a made-up chat because the reader takes whole chats. The id "-" is only
  // there for that call; nothing but the parsed messages is kept.
  LocalChat chat = TRY(local_chat_from_json(nlohmann::json{{"id", "-"}, {"messages", value}}));
  return ChatMessages{std::move(chat.messages)};
}

namespace {

constexpr std::size_t kSiteFileIdMaxChars = 128;

struct ChatsListArgs {
  std::optional<std::string> q;
};
VELMO_ARGS(ChatsListArgs, q)

struct ChatIdArgs {
  std::string id;
};
VELMO_ARGS(ChatIdArgs, id)

struct ChatSaveArgs {
  LocalChat chat;
};
VELMO_ARGS(ChatSaveArgs, chat)

struct ChatUpdateArgs {
  std::string id;
  std::optional<ChatFields> fields;
  std::optional<ChatMessages> messages;
  std::optional<ChatFields> expect;
};
VELMO_ARGS(ChatUpdateArgs, id, fields, messages, expect)

struct UsageArgs {
  std::optional<std::uint32_t> days;
};
VELMO_ARGS(UsageArgs, days)

struct FromPathArgs {
  std::string path;
};
VELMO_ARGS(FromPathArgs, path)

struct FromSiteArgs {
  std::string fileId;
  std::string name;
  std::string mime;
};
VELMO_ARGS(FromSiteArgs, fileId, name, mime)

std::string_view header_of(const std::map<std::string, std::string>& headers, std::string_view name) {
  // Only the header's own name is lowered, so `name` must be given in lower case: "x-name" finds
  // "X-Name", but "X-Name" would find nothing. The result points into `headers`, which must
  // outlive it; a missing header and an empty one both give an empty view.
  for (const auto& [key, value] : headers)
    if (ascii_lower(key) == name) return value;
  return {};
}

// The id goes into the request path as it is, so only characters that cannot end a path segment or
// start a query are let through: "ab-1_Z" passes, while "a/b", "a?x" and the empty id do not. The
// length is counted in bytes, which equals characters here because the allowed ones are ASCII.
bool is_site_file_id(std::string_view id) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  return !id.empty() && id.size() <= kSiteFileIdMaxChars && std::ranges::all_of(id, allowed);
}

Result<nlohmann::json> attachment_answer(Result<Attachment> stored) {
  if (!stored) return fail(std::move(stored).error());
  return nlohmann::json(attachment_json(*stored));
}

Result<Attachment> save_posted_bytes(const LocalChats& chats, const desktop::Payload& payload) {
  const desktop::RawBody* raw = payload.raw();
  if (!raw) return fail("ожидались байты файла");
  // Checked before the headers are decoded or anything is stored; a file of exactly the limit
  // still passes.
  if (raw->bytes.size() > kAttachmentMaxBytes) return fail("файл больше 50 МБ");
  // Name and type travel percent-encoded because header values are not a reliable carrier for text
  // outside ASCII: "%D0%B0" stands for the Cyrillic letter "а".
  std::string name = percent_decoded_header(header_of(raw->headers, "x-name"));
  std::string mime = percent_decoded_header(header_of(raw->headers, "x-mime"));
  return store_attachment_checked(chats.attachments_dir, name, mime, raw->bytes);
}

// A file of a remote project is read on its target by the remote runner, which this program does
// not have yet; until it does, such a path is refused here rather than taken for a local one.
Result<Attachment> attachment_from_remote_path(const LocalChats&, const std::string& path) {
  return fail(fmt::format("«{}»: удалённые проекты пока недоступны", path));
}

Result<Attachment> attachment_from_site(const desktop::AppHandle& app, const FromSiteArgs& args) {
  // Must come before the fetch, which builds its path from this id.
  if (!is_site_file_id(args.fileId)) return fail("неверный id файла");
  std::string bytes = TRY(fetch_site_file(app.state<Api>(), app, fmt::format("/api/files/{}", args.fileId)));
  // Site files have a larger limit of their own than posted bytes, and it is compared with the
  // bytes received.
  if (bytes.size() > kSiteAttachmentMaxBytes)
    return fail(fmt::format("файл «{}» больше 512 МБ", attachment_display_name(args.name)));
  return store_attachment(app.state<LocalChats>().attachments_dir, args.name, args.mime, bytes);
}

// The list never fails towards the interface: a failure goes to standard error and the answer is
// an empty list.
nlohmann::json chats_list(LocalChats& chats, const std::optional<std::string>& query) {
  auto report = [](const std::string& message) {
    fmt::print(stderr, "локальные чаты: {}\n", message);
    return nlohmann::json::array();
  };
  // A failed Result and a thrown std::exception, for instance from building the JSON, end in the
  // same report, so neither leaves this function.
  try {
    auto list = list_local_chats(chats, query);
    if (!list) return report(list.error());
    // Started as an array explicitly: a default json value is null, which is what a store without
    // chats would otherwise answer.
    nlohmann::json out = nlohmann::json::array();
    for (const LocalChatMeta& meta : *list) out.push_back(nlohmann::json(chat_meta_json(meta)));
    return out;
  } catch (const std::exception& e) {
    return report(e.what());
  }
}

Result<nlohmann::json> chat_answer(Result<LocalChat> chat) {
  if (!chat) return fail(std::move(chat).error());
  return local_chat_answer(std::move(*chat));
}

// The store keeps the running turn's own copy of its reply message and of the allow list.
Status save_chat(const CommandCall& call, LocalChat chat) {
  // A statement of its own because the next call moves `chat`: inside that argument list the id
  // could be read after the move, as the order of evaluation is not fixed. Empty when no turn is
  // running.
  std::optional<std::string> reply_id = call.state<ChatTurns>().running_message_id(chat.meta.id);
  return save_local_chat(call.state<LocalChats>(), std::move(chat), reply_id);
}

// Changes only what the page names, on the chat as it is stored now; the running turn's reply stays
// the agent's. Answers the chat as stored afterwards.
Result<nlohmann::json> update_chat(const CommandCall& call, ChatUpdateArgs args) {
  ChatChange change;
  // Parts the page left out keep the defaults of ChatChange.
  if (args.fields) change.fields = std::move(*args.fields);
  if (args.messages) change.messages = std::move(args.messages->list);
  if (args.expect) change.expect = std::move(*args.expect);
  std::optional<std::string> reply_id = call.state<ChatTurns>().running_message_id(args.id);
  // The reply id and the current time are passed in, and the chat that comes back is answered, so
  // the page sees the result of the change and not its own copy.
  return chat_answer(change_local_chat(call.state<LocalChats>(), args.id, change, reply_id, unix_now_signed()));
}

Result<UsageReport> usage(LocalChats& chats, std::optional<std::uint32_t> days) {
  return local_usage_stats(chats, usage_period_days(days), unix_now_signed());
}

}  // namespace

CommandList local_chats_commands() {
  return {
      async_command<ChatsListArgs>("local_chats_list", [](const CommandCall& call, ChatsListArgs args) {
        return chats_list(call.state<LocalChats>(), args.q);
      }),
      async_command<ChatIdArgs>("local_chat_get", [](const CommandCall& call, ChatIdArgs args) {
        return chat_answer(get_local_chat(call.state<LocalChats>(), args.id));
      }),
      async_command<ChatSaveArgs>("local_chat_save", [](const CommandCall& call, ChatSaveArgs args) {
        return save_chat(call, std::move(args.chat));
      }),
      async_command<ChatUpdateArgs>("local_chat_update", [](const CommandCall& call, ChatUpdateArgs args) {
        return update_chat(call, std::move(args));
      }),
      async_command<ChatIdArgs>("local_chat_delete", [](const CommandCall& call, ChatIdArgs args) {
        return delete_local_chat(call.state<LocalChats>(), args.id);
      }),
      async_command<UsageArgs>("local_usage", [](const CommandCall& call, UsageArgs args) {
        return usage(call.state<LocalChats>(), args.days);
      }),
      raw_command("local_attachment_save", CommandKind::async, [](const CommandCall& call) {
        return attachment_answer(save_posted_bytes(call.state<LocalChats>(), call.payload()));
      }),
      async_command<FromPathArgs>("local_attachment_from_path", [](const CommandCall& call, FromPathArgs args) {
        const LocalChats& chats = call.state<LocalChats>();
        // Has to be asked before the local branch, which would otherwise look for a remote
        // project's path on this machine.
        if (is_remote_project_path(args.path)) return attachment_answer(attachment_from_remote_path(chats, args.path));
        return attachment_answer(attachment_from_local_path(chats.attachments_dir, args.path));
      }),
      async_command<FromSiteArgs>("local_attachment_from_site", [](const CommandCall& call, FromSiteArgs args) {
        // Takes the app handle and not just the store, since the download needs the Api state as
        // well.
        return attachment_answer(attachment_from_site(call.app(), args));
      }),
  };
}

}  // namespace velmo
