// Uploads to and downloads from the service.
#include "api/site_files.hpp"

#include "api/api_request.hpp"
#include "common/ascii.hpp"
#include "common/media_types.hpp"
#include "common/percent.hpp"
#include "common/read_json.hpp"
#include "common/utf8.hpp"
#include "desktop/app_handle.hpp"
#include "runtime/unique_fd.hpp"
#include "session/session.hpp"
#include "site/site.hpp"
#include "storage/storage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <utility>

namespace velmo {

namespace {

namespace fs = std::filesystem;

// Moves files between this machine and the site. The upload entry points differ in where the bytes
// and the name come from, but meet in upload_part, which adds the session headers, sends the
// multipart form and reads the answer. Downloads go through fetch_site_file, which resolves a link
// and requests it only if it is one of the site's file links. Both directions hold the session
// cookie back from other hosts and turn failures into texts for the user.
constexpr auto kUploadLimit = std::chrono::seconds(900);
constexpr auto kDownloadLimit = std::chrono::seconds(600);
// A site file is held whole in memory; the service's videos may be large.
constexpr std::uint64_t kDownloadBodyLimit = std::uint64_t{1} << 30;

// The closing slash is part of each prefix, so "/s/abc" matches and "/settings" does not.
constexpr std::array<std::string_view, 5> kFilePrefixes = {"/s/", "/f/", "/p/", "/pz/", "/api/files/"};

// HTTP header names ignore case but the map's keys do not, hence the scan in place of a lookup.
// The result points into `headers` and must not outlive it; a missing header gives an empty view.
std::string_view header_of(const std::map<std::string, std::string>& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (http::equals_ignoring_ascii_case(key, name)) return value;
  return {};
}

bool has_control(std::string_view text) {
  // Without the cast, the bytes of non-ASCII UTF-8 text would be negative where char is signed and
  // would count as control characters.
  return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// A header's decoded text, or `fallback` when it is missing, not header text or empty.
std::string header_text(std::string_view raw, std::string_view fallback) {
  std::string decoded = percent_decoded_header(raw);
  return decoded.empty() ? std::string(fallback) : decoded;
}

bool is_file_link(const Url& site, const Url& link) {
  bool known = std::ranges::any_of(kFilePrefixes, [&](std::string_view prefix) { return link.path.starts_with(prefix); });
  // Both tests are needed: a known path on another host must not receive the cookie, and another
  // path on the site is not a file.
  return known && same_site(site, link);
}

// Checks that `path` is a regular file that can be read; its bytes are read while they are sent.
Status check_file_to_send(const std::string& path) {
  std::error_code error;
  // Follows symbolic links, so a link to a regular file is accepted.
  auto status = fs::status(path, error);
  if (error) return fail(fmt::format("«{}»: {}", path, io_error_text(error)));
  if (!fs::is_regular_file(status)) return fail(fmt::format("«{}» — это папка, а не файл", path));
  // Opened only to learn whether reading is permitted; the descriptor closes on return. O_NONBLOCK
  // keeps the call from hanging if the path has become a pipe since the check above, and O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  rt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail(fmt::format("«{}»: {}", path, std::strerror(errno)));
  return {};
}

// Uploads one form part "file" (at most 900 s).
Result<nlohmann::json> upload_part(const desktop::AppHandle& app, http::MultipartPart part) {
  auto& session = app.state<Session>();
  auto token = session_token(session);
  if (!token) return fail("не выполнен вход");
  const Api& api = app.state<Api>();
  auto url = api_url(api.site_url(), "/api/files");
  if (!url) return fail("недопустимый адрес API: /api/files");

  http::Request request;
  request.method = "POST";
  request.url = url->text;
  request.headers = api_headers(api.site_url(), "POST", token);
  request.total_timeout = kUploadLimit;
  // Set here for every upload, so callers fill in only the content, the file name and the type.
  part.name = "file";
  request.body = http::Multipart{{std::move(part)}};

  auto response = api.client().fetch(std::move(request));
  if (!response) return fail(network_error_text(response.error()));
  auto read = read_json(response->body, JsonLimits{.max_bytes = response->body.size()});
  // An answer that is not JSON becomes null and is still a success when the status is below 400.
  nlohmann::json answer = read ? std::move(read->value) : nlohmann::json(nullptr);
  int status = response->head.status;
  // Comes before the error return, so a 401 both ends the login and gives the caller the site's
  // error text.
  if (status == 401) clear_login_if_current(session, app, *token);
  if (status >= 400) return fail(site_error_text(answer, status));
  return answer;
}

}  // namespace

std::string mime_type_of(std::string_view file_name) { return media_type_from_name(file_name); }

Result<nlohmann::json> upload_file_to_site(const desktop::AppHandle& app, const std::string& name,
                                           const std::string& mime, std::string bytes) {
  http::MultipartPart part;
  part.data = std::move(bytes);
  part.file_name = name;
  part.content_type = mime;
  return upload_part(app, std::move(part));
}

Result<nlohmann::json> upload_data(const desktop::AppHandle& app, std::string bytes,
                                   const std::map<std::string, std::string>& headers) {
  std::string name = header_text(header_of(headers, "x-name"), "картинка.png");
  std::string mime = header_text(header_of(headers, "x-mime"), "application/octet-stream");
  // A decoded line break would end the part's own header line.
  if (has_control(mime)) mime = "application/octet-stream";
  return upload_file_to_site(app, name, mime, std::move(bytes));
}

Result<std::vector<nlohmann::json>> upload_files(const desktop::AppHandle& app, const std::vector<std::string>& paths) {
  std::vector<nlohmann::json> answers;
  for (const auto& path : paths) {
    // A failure here or in the upload discards the answers gathered so far, although those files
    // have already been sent.
    TRY(check_file_to_send(path));
    std::string name = file_name_string(fs::path(path));
    if (name.empty()) name = "файл";
    http::MultipartPart part;
    part.file = fs::path(path);
    // Must precede the next line, which moves `name` away.
    part.content_type = mime_type_of(name);
    part.file_name = std::move(name);
    answers.push_back(TRY(upload_part(app, std::move(part))));
  }
  return answers;
}

Result<std::string> fetch_site_file(const Api& api, const desktop::AppHandle& app, std::string_view link) {
  // Resolving comes first, so the prefix and the host are checked on the very address that is
  // requested: "/f/1" is taken relative to the site, while a whole link keeps its own host.
  auto resolved = resolve_reference(api.site_url(), link);
  if (!resolved || !is_file_link(api.site_url(), *resolved)) return fail("это не ссылка на файл сайта");

  http::Request request;
  request.url = resolved->text;
  request.total_timeout = kDownloadLimit;
  request.body_limit = kDownloadBodyLimit;
  // Being signed out is no error here: the request goes out without a cookie and the site decides.
  // The cookie is added only after the link has passed the check above.
  if (auto token = session_token(app.state<Session>()))
    request.headers.push_back({"Cookie", fmt::format("{}={}", session_cookie_name, *token), true});
  auto response = api.client().fetch(std::move(request));
  if (!response) return fail(network_error_text(response.error()));
  int status = response->head.status;
  if (status >= 200 && status <= 299) return std::move(response->body);
  if (status == 404) return fail("файл удалён");
  // A 401 also ends here, as "ошибка 401", and leaves the stored login alone.
  return fail(fmt::format("ошибка {}", status));
}

}  // namespace velmo
