// The interface's file panels and the site's files saved or opened for the user. Each call
// blocks (a panel waits for the user, a file is fetched whole), so callers run it as a task.
#pragma once

#include "common/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include <filesystem>
#include <string_view>

namespace desktop {
class AppHandle;
}

namespace velmo {

// The panel "Прикрепить файлы": the chosen paths in the panel's order, [] when cancelled.
[[nodiscard]] Result<nlohmann::json> pick_files(const desktop::AppHandle& app);

// The panel "Папка проекта": the chosen folder's path, or null when cancelled. It opens on
// `start` (the chat's folder) when that is an existing local folder, else on the folder of the
// latest chat that has one, else on the home folder.
[[nodiscard]] Result<nlohmann::json> pick_folder(const desktop::AppHandle& app,
                                                 const std::optional<std::string>& start = std::nullopt);

// The panel "Сохранить файл" in the Downloads folder, then the site file at `url` written to the
// chosen path (replacing what is there): the path, or null when cancelled, in which case nothing
// is fetched. Fails with the fetch's message or "не удалось записать файл: {}".
[[nodiscard]] Result<nlohmann::json> save_file(const desktop::AppHandle& app, std::string_view url, std::string_view name);

// The panel "Сохранить чат" (Markdown) in the Documents folder, then `text` written to the chosen
// path: the path, or null when cancelled. Fails with "не удалось записать файл: {}".
[[nodiscard]] Result<nlohmann::json> save_text(const desktop::AppHandle& app, std::string_view name, std::string_view text);

// Fetches the site file at `url` into the private folder "velmo-files-…" of the temporary folder
// under `name` (made safe) and opens it with the user's default program for its type. A file
// that could run as a program is never opened: the file manager only shows it. Fails with the
// fetch's message, or the system's or the opener's text. An asset address ("asset://localhost/…")
// names a chat's attachment instead, copied the same way from the attachments folder; one that
// points outside that folder fails with "вложение «{}» лежит вне папки вложений приложения".
[[nodiscard]] Status open_file(const desktop::AppHandle& app, std::string_view url, std::string_view name);

// Whether a file with this name and these first bytes could run as a program when opened: an
// executable, a script ("#!" or a script type), a desktop entry, an AppImage, a Windows or Java
// program, as the desktop's content types tell from the name and the bytes.
bool may_run_as_program(const std::filesystem::path& name, std::string_view bytes);

}  // namespace velmo
