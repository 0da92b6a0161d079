// Requests to the service on the user's behalf.
#include "api/api_request.hpp"

#include "common/read_json.hpp"
#include "desktop/app_handle.hpp"
#include "http/charset.hpp"
#include "session/session.hpp"
#include "site/site.hpp"

#include <fmt/format.h>

#include <chrono>

namespace velmo {

namespace {

// Sends requests to the site's API and words their failures for the user. api_request reads the
// stored token and hands it to api_request_as, which sends through api_send and then applies the
// 401 rule to that same token. api_send checks the address and the method before the client is
// called, and takes its headers from api_headers. An HTTP error status still comes back as a
// successful ApiReply, so callers must look at `status` themselves.
constexpr auto kRequestLimit = std::chrono::seconds(90);

void add_header(std::vector<http::Header>& headers, std::string name, std::string value, bool secret = false) {
  // A value that fails this check drops its header silently: a token that cannot stand in a header
  // makes the request go out without a cookie.
  if (!http::is_header_value(value)) return;
  headers.push_back({std::move(name), std::move(value), secret});
}

// The answer's text as JSON, or the text itself as a JSON string.
nlohmann::json answer_data(const http::BufferedResponse& response) {
  auto content_type = response.head.header("Content-Type");
  std::string text = http::decode_body_text(
      response.body, content_type ? http::content_type_charset(*content_type) : std::nullopt);
  // The limit is the length of the decoded text, not of the body, because changing the charset can
  // change the length.
  auto parsed = read_json(text, JsonLimits{.max_bytes = text.size()});
  if (parsed) return std::move(parsed->value);
  return nlohmann::json(std::move(text));
}

}  // namespace

std::vector<http::Header> api_headers(const Url& site, std::string_view method, const std::optional<std::string>& token) {
  std::vector<http::Header> headers;
  add_header(headers, "Accept", "application/json");
  // The comparison is case-sensitive, so methods are expected in capitals: "get" would be given an
  // Origin.
  if (method != "GET" && method != "HEAD") add_header(headers, "Origin", url_origin(site));
  if (token) add_header(headers, "Cookie", fmt::format("{}={}", session_cookie_name, *token), true);
  return headers;
}

Result<ApiReply> api_send(const Api& api, std::string_view method, std::string_view path,
                          const std::optional<nlohmann::json>& body, const std::optional<std::string>& token,
                          std::stop_token stop) {
  auto url = api_url(api.site_url(), path);
  if (!url) return fail(fmt::format("недопустимый адрес API: {}", path));
  // A method with a space or a line break is not an HTTP token, so it is refused before it could
  // alter the request line.
  if (!http::is_token(method)) return fail("недопустимый метод");

  http::Request request;
  request.method = std::string(method);
  request.url = url->text;
  request.headers = api_headers(api.site_url(), method, token);
  request.total_timeout = kRequestLimit;
  // A body holding JSON null is still a body and is sent as "null"; std::nullopt sends none.
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body->dump();
  }
  auto response = api.client().fetch(std::move(request), stop);
  if (!response) return fail(network_error_text(response.error()));
  return ApiReply{static_cast<std::uint16_t>(response->head.status), answer_data(*response)};
}

Result<ApiReply> api_request(const desktop::AppHandle& app, std::string_view method, std::string_view path,
                             const std::optional<nlohmann::json>& body, std::stop_token stop) {
  auto token = session_token(app.state<Session>());
  if (!token) return fail("не выполнен вход");
  return api_request_as(app, *token, method, path, body, stop);
}

Result<ApiReply> api_request_as(const desktop::AppHandle& app, const std::string& token, std::string_view method,
                                std::string_view path, const std::optional<nlohmann::json>& body, std::stop_token stop) {
  ApiReply reply = TRY(api_send(app.state<Api>(), method, path, body, token, stop));
  // The session may have changed while the request ran, so the token that was sent goes along for
  // comparison. The caller still receives the 401 reply.
  if (reply.status == 401) clear_login_if_current(app.state<Session>(), app, token);
  return reply;
}

std::string site_error_text(const nlohmann::json& answer, int status) {
  if (answer.is_object()) {
    auto error = answer.find("error");
    if (error != answer.end() && error->is_string()) return error->get<std::string>();
  }
  // A 502 with an HTML page arrives here as a JSON string, not an object, and gives "сайт ответил
  // ошибкой 502".
  return fmt::format("сайт ответил ошибкой {}", status);
}

std::string network_error_text(const http::Error& error) {
  switch (error.kind) {
    case http::ErrorKind::Timeout:
    case http::ErrorKind::ConnectTimeout: return "сайт не ответил вовремя";
    case http::ErrorKind::Connect: return "нет связи с сайтом";
    default: return fmt::format("ошибка связи: {}", error.message);
  }
}

}  // namespace velmo
