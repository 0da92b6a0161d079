// Files that belong to chat messages: stored under fresh unique names in the attachments folder,
// and read back only from inside it. Every operation blocks on the file system; none takes a lock.
#pragma once

#include "common/result.hpp"
#include "localchats/chat_records.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmo {

// The largest file brought in from the interface, a path or an agent tool, or sent to a model.
inline constexpr std::uint64_t kAttachmentMaxBytes = 52'428'800;
// The largest file brought in from the service.
inline constexpr std::uint64_t kSiteAttachmentMaxBytes = 536'870'912;

// The name shown for a file name: its last component, without control characters, trimmed,
// at most 200 characters; "файл" when nothing is left.
std::string attachment_display_name(std::string_view file_name);

// The name a file is stored under (after its id and "-"), built from its display name.
std::string attachment_stored_name(std::string_view display_name);

// The media type of an attachment: `given` when it is a usable type (parameters dropped, small
// letters), else the guess from the display name's extension, else "application/octet-stream".
std::string attachment_media_type(std::string_view given, std::string_view display_name);

// Stores the bytes as a new private file "{id}-{stored name}" in `folder`. Fails with
// "не удалось сохранить вложение «{}»: {}".
[[nodiscard]] Result<Attachment> store_attachment(const std::filesystem::path& folder, std::string_view file_name,
                                                  std::string_view mime, std::string_view bytes);

// The same with the 50 MB limit tested first ("файл «{}» больше 50 МБ").
[[nodiscard]] Result<Attachment> store_attachment_checked(const std::filesystem::path& folder,
                                                          std::string_view file_name, std::string_view mime,
                                                          std::string_view bytes);

// The canonical path of the attachment's file inside `folder`; nothing when the file is gone but
// its path still names an attachments folder. Fails with "папка вложений: {}", "вложение «{}»: {}"
// or "вложение «{}» лежит вне папки вложений приложения".
[[nodiscard]] Result<std::optional<std::filesystem::path>> resolve_attachment_path(const std::filesystem::path& folder,
                                                                                   const Attachment& attachment);

// A whole file of at most kAttachmentMaxBytes, read without reading past one byte over.
struct FileTooLarge {};
using CappedRead = std::variant<std::string, FileTooLarge, std::error_code>;
CappedRead read_file_capped(const std::filesystem::path& path);

// The attachment's bytes for a model request: resolved, then read with the cap. Nothing when the
// file is gone; fails with the messages of resolve_attachment_path, "вложение «{}»: {}" or
// "вложение «{}» больше 50 МБ".
[[nodiscard]] Result<std::optional<std::string>> read_attachment_for_model(const std::filesystem::path& folder,
                                                                           const Attachment& attachment);

// A local file brought in as an attachment (the local road of local_attachment_from_path).
[[nodiscard]] Result<Attachment> attachment_from_local_path(const std::filesystem::path& folder,
                                                            const std::string& path);

// Whether `path` names a file of a remote project ("ssh://", "docker://", "wsl://").
bool is_remote_project_path(std::string_view path);

}  // namespace velmo
