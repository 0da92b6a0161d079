// File panels, and the site's files saved or opened for the user.
#include "downloads/user_files.hpp"

#include "api/site_files.hpp"
#include "common/user_folders.hpp"
#include "common/percent.hpp"
#include "common/utf8.hpp"
#include "datadir/data_dir.hpp"
#include "desktop/app_handle.hpp"
#include "downloads/downloads.hpp"
#include "localchats/attachments.hpp"
#include "localchats/local_chats.hpp"
#include "storage/storage.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <array>

namespace velmo {

namespace {

namespace fs = std::filesystem;

// Enough of a file for the content types' magic.
constexpr std::size_t kSniffBytes = 4096;

// Types whose files the desktop's default handler may run. Script types are kinds of
// "application/x-executable" in the shared MIME database, as are AppImages.
constexpr std::array<const char*, 6> kRunnableTypes = {
    "application/x-executable",        "application/x-desktop",  "application/vnd.appimage",
    "application/x-ms-dos-executable", "application/x-msi",      "application/x-java-archive",
};

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

// The two forms of the asset scheme's addresses, which name a local file by its path.
constexpr std::array<std::string_view, 2> kAssetPrefixes = {"asset://localhost/", "http://asset.localhost/"};

// The path that an asset address names; none for any other address.
std::optional<fs::path> asset_path(std::string_view url) {
  for (std::string_view prefix : kAssetPrefixes) {
    if (!url.starts_with(prefix)) continue;
    std::string_view rest = url.substr(prefix.size());
    if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    return fs::path(percent_decode(rest));
  }
  return std::nullopt;
}

// The bytes of a chat's attachment named by its asset address: only a file inside the program's
// attachments folder is read, whatever the address says.
Result<std::string> read_attachment_file(const desktop::AppHandle& app, const fs::path& path, std::string_view name) {
  if (!path.is_absolute()) return fail(fmt::format("вложение «{}» лежит вне папки вложений приложения", name));
  Attachment attachment{.path = path_text(path), .name = std::string(name), .mime = {}, .size = {}};
  auto bytes = TRY(read_attachment_for_model(app.state<LocalChats>().attachments_dir, attachment));
  if (!bytes) return fail(fmt::format("файл «{}» не найден", name));
  return std::move(*bytes);
}

Status write_chosen(const fs::path& path, std::string_view bytes) {
  if (auto written = atomic_write(path, bytes); !written)
    return fail(fmt::format("не удалось записать файл: {}", io_error_text(written.error())));
  return {};
}

// A folder the panel may open on: an absolute path of an existing folder (links followed).
bool is_local_folder(const std::string& text) {
  if (text.empty() || text.front() != '/') return false;
  std::error_code error;
  return fs::is_directory(fs::path(text), error);
}

// The folder of the most recently updated chat that has a local one; none without such a chat or
// when the store cannot be read.
std::optional<fs::path> last_project_folder(const desktop::AppHandle& app) {
  LocalChats* store = app.try_state<LocalChats>();
  if (!store) return std::nullopt;
  auto chats = list_local_chats(*store);
  if (!chats) return std::nullopt;
  const LocalChatMeta* latest = nullptr;
  for (const LocalChatMeta& chat : *chats) {
    if (!chat.cwd || !is_local_folder(*chat.cwd)) continue;
    if (!latest || chat.updatedAt > latest->updatedAt) latest = &chat;
  }
  if (!latest) return std::nullopt;
  return fs::path(*latest->cwd);
}

// Where the project folder panel opens: never on the panel's own "Recent" list.
std::optional<fs::path> project_start_folder(const desktop::AppHandle& app, const std::optional<std::string>& start) {
  if (start && is_local_folder(*start)) return fs::path(*start);
  if (auto last = last_project_folder(app)) return last;
  return home_folder();
}

}  // namespace

Result<nlohmann::json> pick_files(const desktop::AppHandle& app) {
  auto chosen = TRY(app.services().dialogs->pick_files({.title = "Прикрепить файлы", .multiple = true}));
  nlohmann::json paths = nlohmann::json::array();
  for (const auto& path : chosen) paths.push_back(path_text(path));
  return paths;
}

Result<nlohmann::json> pick_folder(const desktop::AppHandle& app, const std::optional<std::string>& start) {
  auto chosen = TRY(app.services().dialogs->pick_folder(
      {.title = "Папка проекта", .start_folder = project_start_folder(app, start)}));
  if (!chosen) return nullptr;
  return path_text(*chosen);
}

Result<nlohmann::json> save_file(const desktop::AppHandle& app, std::string_view url, std::string_view name) {
  auto chosen = TRY(app.services().dialogs->save_file(
      {.title = "Сохранить файл", .file_name = sanitize_file_name(name), .start_folder = downloads_folder()}));
  if (!chosen) return nullptr;
  std::string bytes = TRY(fetch_site_file(app.state<Api>(), app, url));
  TRY(write_chosen(*chosen, bytes));
  return path_text(*chosen);
}

Result<nlohmann::json> save_text(const desktop::AppHandle& app, std::string_view name, std::string_view text) {
  auto chosen = TRY(app.services().dialogs->save_file({.title = "Сохранить чат",
                                                        .file_name = sanitize_file_name(name),
                                                        .start_folder = documents_folder(),
                                                        .filters = {{"Markdown", {"md"}}}}));
  if (!chosen) return nullptr;
  TRY(write_chosen(*chosen, text));
  return path_text(*chosen);
}

Status open_file(const desktop::AppHandle& app, std::string_view url, std::string_view name) {
  auto attachment = asset_path(url);
  std::string bytes =
      attachment ? TRY(read_attachment_file(app, *attachment, name)) : TRY(fetch_site_file(app.state<Api>(), app, url));
  fs::path folder = TRY(private_temp_folder("velmo-files"));
  fs::path path = folder / sanitize_file_name(name);
  // A new file each time, with no execute bit whatever the old one had.
  if (auto written = atomic_write(path, bytes); !written) return fail(io_error_text(written.error()));
  desktop::Opener& opener = *app.services().opener;
  if (may_run_as_program(path.filename(), bytes)) return opener.reveal_path(path);
  return opener.open_path(path);
}

bool may_run_as_program(const fs::path& name, std::string_view bytes) {
  if (bytes.starts_with("#!")) return true;
  std::string_view head = bytes.substr(0, kSniffBytes);
  gboolean uncertain = FALSE;
  char* type = g_content_type_guess(name.c_str(), reinterpret_cast<const guchar*>(head.data()), head.size(), &uncertain);
  if (!type) return false;
  bool runnable = false;
  for (const char* kind : kRunnableTypes) runnable = runnable || g_content_type_is_a(type, kind);
  g_free(type);
  return runnable;
}

}  // namespace velmo
