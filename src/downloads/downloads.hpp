// Files the program writes for the user: names that are safe to create, the user's Downloads and
// Documents folders, and the download handler of every web view, which puts what pages download
// into the Downloads folder under names that replace nothing.
#pragma once

#include "common/result.hpp"
#include "guarded/guarded.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace desktop {
class AppHandle;
struct DownloadEvent;
}  // namespace desktop

namespace velmo {

// The shared state object: where each running download is written, by its URL's full text.
struct Downloads {
  Guarded<std::map<std::string, std::filesystem::path>> destinations;
};

// A file name that is safe to create: control characters, '"' and / \ : * ? < > | become "_",
// white space at both ends and leading dots go, nothing left gives "файл"; at most 180
// characters and 255 bytes.
std::string sanitize_file_name(std::string_view name);

// The last segment of a URL's path, percent-decoded (invalid UTF-8 replaced), with "/", "\" and
// control characters made "_"; "файл" for a URL without one and for "blob:" URLs.
std::string download_file_name(std::string_view url);

// The user's Downloads and Documents folders as the desktop names them (XDG user directories);
// none when it names none.
std::optional<std::filesystem::path> downloads_folder();
std::optional<std::filesystem::path> documents_folder();

// Takes the first free name in `folder` among `name`, "{stem} (2){.ext}" … "{stem} (9999){.ext}"
// by creating an empty file there exclusively (a link of that name counts as taken), so that no
// existing file is ever replaced and two downloads never share a name. The stem and extension
// are split at the last "." unless that is the name's first character. Fails with the system's
// text, or when every name is taken.
[[nodiscard]] Result<std::filesystem::path> reserve_file_name(const std::filesystem::path& folder, std::string_view name);

// How the download handler tells the user of a download's end: a title and a body.
using DownloadNotice = std::function<void(const desktop::AppHandle& app, std::string title, std::string body)>;

// The download handler of every web view (main thread). Requested: a destination that the page
// gave as an absolute path stays; otherwise the URL's name, made safe by `sanitize_file_name`,
// is reserved in the Downloads folder (a "Downloads" folder made inside it when that is the home
// folder itself; the temporary folder when there is none), which the web view may then
// overwrite. A download whose name cannot be reserved is refused with the notice "Файл не
// скачан". Finished: the notice "Файл сохранён" or "Файл не скачан". Answers whether the
// download may go on.
bool handle_download(const desktop::AppHandle& app, desktop::DownloadEvent& event, const DownloadNotice& notice);

}  // namespace velmo
