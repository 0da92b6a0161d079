// Safe file names, the user's folders and the web views' downloads.
#include "downloads/downloads.hpp"

#include "common/percent.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "datadir/data_dir.hpp"
#include "desktop/app_handle.hpp"
#include "site/url.hpp"
#include "storage/storage.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace velmo {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFallbackName = "файл";
constexpr std::size_t kNameChars = 180;
// The longest file name Linux file systems take, in bytes.
constexpr std::size_t kNameBytes = 255;
constexpr int kLastNumber = 9999;

// `text` (well-formed UTF-8) with each character for which `replace` holds made "_".
template <class Predicate>
std::string replace_chars(std::string_view text, Predicate replace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    auto c = utf8_decode(text, at);
    std::size_t length = c ? c->length : 1;
    if (c && replace(c->code_point)) {
      out += '_';
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

std::optional<fs::path> special_folder(GUserDirectory which) {
  const char* folder = g_get_user_special_dir(which);
  if (!folder || !*folder) return std::nullopt;
  return fs::path(folder);
}

std::error_code errno_code(int error) { return {error, std::generic_category()}; }

// Whether `folder` is the user's home folder itself.
bool is_home_folder(const fs::path& folder) {
  const char* home = g_get_home_dir();
  if (!home || !*home) return false;
  std::error_code error;
  if (fs::equivalent(folder, home, error)) return true;
  return (folder / "").lexically_normal() == (fs::path(home) / "").lexically_normal();
}

// Where the web views' downloads go: the Downloads folder, or a "Downloads" folder inside it when
// it is the home folder itself (what the desktop names when ~/Downloads is missing), so that
// nothing lands among the home folder's own files; none when the desktop names no folder.
std::optional<fs::path> download_folder() {
  auto folder = downloads_folder();
  if (folder && is_home_folder(*folder)) return *folder / "Downloads";
  return folder;
}

// Reserves a name for a download that the handler places itself.
Result<fs::path> reserve_download(std::string_view name) {
  fs::path folder = download_folder().value_or(system_temp_folder());
  // A Downloads folder that the user removed is made again rather than failing every download.
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  return reserve_file_name(folder, name);
}

// Where a saved file is, in the words of the notice.
std::string place_of(const fs::path& file) {
  fs::path folder = file.parent_path();
  auto downloads = download_folder();
  if (downloads && folder.lexically_normal() == downloads->lexically_normal()) return "в папке «Загрузки»";
  return fmt::format("в папке {}", utf8_lossy(folder.native()));
}

std::string failed_body(std::string_view name) { return fmt::format("«{}»: попробуйте ещё раз", name); }

bool on_requested(const desktop::AppHandle& app, desktop::DownloadEvent& event, const DownloadNotice& notice) {
  if (event.destination.empty() || !event.destination.is_absolute()) {
    std::string name = sanitize_file_name(download_file_name(event.url));
    auto reserved = reserve_download(name);
    if (!reserved) {
      std::fprintf(stderr, "%s\n", fmt::format("загрузка {}: {}", name, reserved.error()).c_str());
      notice(app, "Файл не скачан", failed_body(name));
      return false;
    }
    event.destination = std::move(*reserved);
    event.may_replace = true;
  }
  app.state<Downloads>().destinations.lock()->insert_or_assign(event.url, event.destination);
  return true;
}

void on_finished(const desktop::AppHandle& app, const desktop::DownloadEvent& event, const DownloadNotice& notice) {
  std::optional<fs::path> recorded;
  {
    auto destinations = app.state<Downloads>().destinations.lock();
    if (auto found = destinations->find(event.url); found != destinations->end()) {
      recorded = std::move(found->second);
      destinations->erase(found);
    }
  }
  std::optional<fs::path> path = event.path ? event.path : recorded;
  std::string name = path ? file_name_string(*path) : std::string();
  if (name.empty()) name = sanitize_file_name(download_file_name(event.url));
  if (!event.success) return notice(app, "Файл не скачан", failed_body(name));
  // Without a path the web view chose the place itself, which is its Downloads folder.
  notice(app, "Файл сохранён", fmt::format("«{}» — {}", name, path ? place_of(*path) : "в папке «Загрузки»"));
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  std::string replaced = replace_chars(utf8_lossy(name), [](char32_t c) {
    return is_unicode_control(c) || c == '"' || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '<' ||
           c == '>' || c == '|';
  });
  std::string_view kept = trim_unicode(replaced);
  while (kept.starts_with('.')) kept.remove_prefix(1);
  if (kept.empty()) return std::string(kFallbackName);
  return std::string(utf8_cut_bytes(utf8_first_chars(kept, kNameChars), kNameBytes));
}

std::string download_file_name(std::string_view text) {
  auto url = parse_url(text);
  if (!url || url->scheme == "blob" || !url->has_authority()) return std::string(kFallbackName);
  std::string_view path = url->path;
  std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty()) return std::string(kFallbackName);
  return replace_chars(utf8_lossy(percent_decode(last)),
                       [](char32_t c) { return is_unicode_control(c) || c == '/' || c == '\\'; });
}

std::optional<fs::path> downloads_folder() { return special_folder(G_USER_DIRECTORY_DOWNLOAD); }

std::optional<fs::path> documents_folder() { return special_folder(G_USER_DIRECTORY_DOCUMENTS); }

Result<fs::path> reserve_file_name(const fs::path& folder, std::string_view name) {
  std::size_t dot = name.rfind('.');
  bool has_extension = dot != std::string_view::npos && dot != 0;
  std::string_view stem = has_extension ? name.substr(0, dot) : name;
  std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
  for (int number = 1; number <= kLastNumber; ++number) {
    fs::path candidate = folder / (number == 1 ? std::string(name) : fmt::format("{} ({}){}", stem, number, extension));
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) return fail(io_error_text(errno_code(errno)));
  }
  return fail(fmt::format("все имена до «{} ({}){}» заняты", stem, kLastNumber, extension));
}

bool handle_download(const desktop::AppHandle& app, desktop::DownloadEvent& event, const DownloadNotice& notice) {
  if (event.kind == desktop::DownloadEvent::Kind::requested) return on_requested(app, event, notice);
  on_finished(app, event, notice);
  return true;
}

}  // namespace velmo
