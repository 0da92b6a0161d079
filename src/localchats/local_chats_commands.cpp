#include "localchats/local_chats_commands.hpp"

#include "api/api.hpp"
#include "api/site_files.hpp"
#include "common/ascii.hpp"
#include "common/percent.hpp"
#include "localchats/attachments.hpp"
#include "localchats/local_chats.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace velmo {

namespace {

constexpr std::size_t kSiteFileIdMaxChars = 128;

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
  for (const auto& [key, value] : headers)
    if (ascii_lower(key) == name) return value;
  return {};
}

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
  if (raw->bytes.size() > kAttachmentMaxBytes) return fail("файл больше 50 МБ");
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
  if (!is_site_file_id(args.fileId)) return fail("неверный id файла");
  std::string bytes = TRY(fetch_site_file(app.state<Api>(), app, fmt::format("/api/files/{}", args.fileId)));
  if (bytes.size() > kSiteAttachmentMaxBytes)
    return fail(fmt::format("файл «{}» больше 512 МБ", attachment_display_name(args.name)));
  return store_attachment(app.state<LocalChats>().attachments_dir, args.name, args.mime, bytes);
}

}  // namespace

CommandList local_chats_commands() {
  return {
      raw_command("local_attachment_save", CommandKind::async, [](const CommandCall& call) {
        return attachment_answer(save_posted_bytes(call.state<LocalChats>(), call.payload()));
      }),
      async_command<FromPathArgs>("local_attachment_from_path", [](const CommandCall& call, FromPathArgs args) {
        const LocalChats& chats = call.state<LocalChats>();
        if (is_remote_project_path(args.path)) return attachment_answer(attachment_from_remote_path(chats, args.path));
        return attachment_answer(attachment_from_local_path(chats.attachments_dir, args.path));
      }),
      async_command<FromSiteArgs>("local_attachment_from_site", [](const CommandCall& call, FromSiteArgs args) {
        return attachment_answer(attachment_from_site(call.app(), args));
      }),
  };
}

}  // namespace velmo
