// Requests to the service on the user's behalf: the session's headers, one JSON request with its
// answer as data, and the texts its failures are worded with.
#pragma once

#include "api/api.hpp"
#include "common/result.hpp"
#include "http/error.hpp"
#include "http/request.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {
class AppHandle;
}

namespace velmo {

// The cookie that carries the session, and only to the service's own site.
inline constexpr std::string_view session_cookie_name = "qvx_session";

// Any status is an answer; callers decide what an error status means.
struct ApiReply {
  std::uint16_t status = 0;
  nlohmann::json data;  // the answer's JSON, or its text as a JSON string when it is not JSON
};

// Accept, Origin (not for GET or HEAD), and the session cookie when a token is given. A value
// that cannot be a header value is left out.
std::vector<http::Header> api_headers(const Url& site, std::string_view method, const std::optional<std::string>& token);

// One request to an "/api/" path of the site, at most 90 s. Fails with "недопустимый адрес API: {}",
// "недопустимый метод" or a network_error_text.
[[nodiscard]] Result<ApiReply> api_send(const Api& api, std::string_view method, std::string_view path,
                                        const std::optional<nlohmann::json>& body,
                                        const std::optional<std::string>& token, std::stop_token stop = {});

// api_send with the stored session; "не выполнен вход" without one. A 401 for the token that is
// still stored signs out.
[[nodiscard]] Result<ApiReply> api_request(const desktop::AppHandle& app, std::string_view method, std::string_view path,
                                           const std::optional<nlohmann::json>& body, std::stop_token stop = {});

// api_request with a token the caller read: the 401 rule is checked against it.
[[nodiscard]] Result<ApiReply> api_request_as(const desktop::AppHandle& app, const std::string& token,
                                              std::string_view method, std::string_view path,
                                              const std::optional<nlohmann::json>& body, std::stop_token stop = {});

// The answer's "error" string, else "сайт ответил ошибкой {status}".
std::string site_error_text(const nlohmann::json& answer, int status);

// "сайт не ответил вовремя", "нет связи с сайтом" or "ошибка связи: {}".
std::string network_error_text(const http::Error& error);

}  // namespace velmo
