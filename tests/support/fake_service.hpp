// A fake of the Velmo service's account endpoints on FakeHttpServer, for the sign-in and account
// tests: each endpoint's answer can be set at any time, stalled or cut short, and every request
// is recorded. Tests that include this link cpp-httplib (see http_server.hpp) and velmo_signin.
#pragma once

#include "signin/pkce.hpp"
#include "support/http_server.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::testing {

// What one endpoint answers.
struct FakeAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Declares a Content-Length larger than the body, sends the body and closes the connection.
  bool cut_short = false;

  static FakeAnswer json(int status, const nlohmann::json& value) { return {status, value.dump()}; }
};

// One part of a multipart/form-data request.
struct RecordedPart {
  std::string name;
  std::string file_name;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string target; // as sent: the path with its query
  httplib::Headers headers;
  std::string body;
  std::vector<RecordedPart> parts;

  // The first value of a header (names in any case); empty when it is absent.
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
  // The body as JSON; a discarded value when it is not JSON.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class FakeService {
 public:
  // `upload`: POST "/api/files"; `file`: GET of a file link ("/s/", "/f/", "/p/", "/pz/",
  // "/api/files/"); `events`: GET "/api/messages/{id}/events"; `title`: POST "/api/app/title";
  // `messages`: POST "/api/app/messages" (the service's own models).
  enum class Endpoint : std::size_t { me, logout, start, token, other, upload, file, events, title, messages };

  static constexpr std::string_view kToken = "fake-session-token-0123456789abcdefghijklmn";
  static nlohmann::json default_user() { return {{"id", "user-1"}, {"email", "anna@example.com"}, {"name", "Анна"}}; }

  FakeService() {
    std::lock_guard lock(m_mutex);
    answer_of(Endpoint::me) = FakeAnswer::json(200, {{"user", default_user()}});
    answer_of(Endpoint::logout) = FakeAnswer::json(200, nlohmann::json::object());
    answer_of(Endpoint::start) = FakeAnswer::json(200, {{"url", m_server.url("/signin-page")}});
    answer_of(Endpoint::token) = FakeAnswer::json(200, {{"token", kToken}, {"user", default_user()}});
    answer_of(Endpoint::other) = FakeAnswer::json(200, nlohmann::json::object());
    answer_of(Endpoint::upload) = FakeAnswer::json(200, {{"id", "file-1"}});
    answer_of(Endpoint::file) = FakeAnswer{200, "file bytes", "application/octet-stream"};
    answer_of(Endpoint::title) = FakeAnswer::json(200, {{"title", "Название от сайта"}});
    answer_of(Endpoint::messages) = FakeAnswer{200,
                                               "event: message_delta\n"
                                               "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}\n\n"
                                               "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
                                               "text/event-stream"};
  }

  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  ~FakeService() {
    std::lock_guard lock(m_mutex);
    m_closing = true; // stalled handlers return, so that the server can stop
    m_changed.notify_all();
  }

  // The site address to give the program: "http://127.0.0.1:<port>".
  std::string site() const { return m_server.url(""); }
  std::string url(std::string_view path) const { return m_server.url(path); }

  void set_answer(Endpoint endpoint, FakeAnswer answer) {
    std::lock_guard lock(m_mutex);
    answer_of(endpoint) = std::move(answer);
  }

  // The session that the endpoints behind the sign-in check accept: the one the fake's sign-in
  // hands out unless a test sets another.
  void accept_session(std::string token) {
    std::lock_guard lock(m_mutex);
    m_session = std::move(token);
  }

  // The event streams' answers, one per connection in this order; once they are used up, the
  // last one is given again.
  void set_event_answers(std::vector<FakeAnswer> answers) {
    std::lock_guard lock(m_mutex);
    m_event_answers = std::move(answers);
  }

  // Requests to a stalled endpoint are recorded, then held unanswered until release() or the
  // fake's end (at most 60 s). The answer is the one set when the hold ends.
  void stall(Endpoint endpoint) {
    std::lock_guard lock(m_mutex);
    m_stalled[index(endpoint)] = true;
  }
  void release(Endpoint endpoint) {
    std::lock_guard lock(m_mutex);
    m_stalled[index(endpoint)] = false;
    m_changed.notify_all();
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }
  std::vector<RecordedRequest> requests_to(std::string_view path) const {
    std::lock_guard lock(m_mutex);
    std::vector<RecordedRequest> found;
    for (const auto& request : m_requests)
      if (request.path == path) found.push_back(request);
    return found;
  }
  std::optional<RecordedRequest> last_request_to(std::string_view path) const {
    auto found = requests_to(path);
    if (found.empty()) return std::nullopt;
    return found.back();
  }

  // Waits until at least `count` requests to `path` have arrived; false when they did not within
  // `limit`.
  bool wait_for_requests(std::string_view path, std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return count_to(path) >= count; });
  }

  // Whether the last token request's `verifier` is the proof of the last start request's
  // `challenge`.
  bool verifier_matches_challenge() const {
    auto start = last_request_to("/api/app/auth/start");
    auto token = last_request_to("/api/app/auth/token");
    if (!start || !token) return false;
    auto challenge = start->json();
    auto verifier = token->json();
    if (!challenge.is_object() || !verifier.is_object()) return false;
    auto given = challenge.find("challenge");
    auto proof = verifier.find("verifier");
    if (given == challenge.end() || proof == verifier.end() || !given->is_string() || !proof->is_string()) return false;
    return pkce_challenge(proof->get<std::string>()) == given->get<std::string>();
  }

 private:
  static constexpr std::size_t kEndpoints = 10;
  static std::size_t index(Endpoint endpoint) { return static_cast<std::size_t>(endpoint); }
  FakeAnswer& answer_of(Endpoint endpoint) { return m_answers[index(endpoint)]; }

  std::size_t count_to(std::string_view path) const {
    std::size_t count = 0;
    for (const auto& request : m_requests) count += request.path == path ? 1 : 0;
    return count;
  }

  // The endpoints that, like the service's, answer only a request with the session cookie from
  // the site's own origin.
  static bool checks_session(Endpoint endpoint) { return endpoint == Endpoint::title || endpoint == Endpoint::messages; }

  // The session token of a Cookie header; empty when it has none.
  static std::string session_of(const std::string& cookies) {
    const std::string key = "qvx_session=";
    std::size_t at = 0;
    while (at < cookies.size()) {
      std::size_t end = cookies.find(';', at);
      if (end == std::string::npos) end = cookies.size();
      std::size_t start = cookies.find_first_not_of(' ', at);
      if (start < end && cookies.compare(start, key.size(), key) == 0)
        return cookies.substr(start + key.size(), end - start - key.size());
      at = end + 1;
    }
    return {};
  }

  // The service's refusal of a request without the accepted session (401) or from another
  // origin (403); none when it passes. Called with the lock held.
  std::optional<FakeAnswer> refusal(const httplib::Request& request) const {
    const std::string session = session_of(request.get_header_value("Cookie"));
    if (session.empty() || session != m_session) return FakeAnswer::json(401, {{"error", "unauthorized"}});
    if (request.get_header_value("Origin") != m_server.url(""))
      return FakeAnswer::json(403, {{"error", "forbidden origin"}});
    return std::nullopt;
  }

  void routes(httplib::Server& server) {
    auto serve_as = [this](Endpoint endpoint) {
      return [this, endpoint](const httplib::Request& request, httplib::Response& response) {
        serve(endpoint, request, response);
      };
    };
    server.Get("/api/auth/me", serve_as(Endpoint::me));
    server.Post("/api/auth/logout", serve_as(Endpoint::logout));
    server.Post("/api/app/auth/start", serve_as(Endpoint::start));
    server.Post("/api/app/auth/token", serve_as(Endpoint::token));
    server.Post("/api/files", serve_as(Endpoint::upload));
    server.Get("/(s|f|p|pz|api/files)/.*", serve_as(Endpoint::file));
    server.Get("/api/messages/.+/events", serve_as(Endpoint::events));
    server.Post("/api/app/title", serve_as(Endpoint::title));
    server.Post("/api/app/messages", serve_as(Endpoint::messages));
    auto other = serve_as(Endpoint::other);
    server.Get("/api/.*", other);
    server.Post("/api/.*", other);
    server.Put("/api/.*", other);
    server.Patch("/api/.*", other);
    server.Delete("/api/.*", other);
    server.Options("/api/.*", other);
    // Anything outside "/api/" is recorded too, and not found.
    auto elsewhere = [this](const httplib::Request& request, httplib::Response& response) {
      record(request);
      response.status = 404;
    };
    server.Get(".*", elsewhere);
    server.Post(".*", elsewhere);
  }

  void record(const httplib::Request& request) {
    std::lock_guard lock(m_mutex);
    std::vector<RecordedPart> parts;
    for (const auto& [name, file] : request.files) parts.push_back({file.name, file.filename, file.content_type, file.content});
    m_requests.push_back({request.method, request.path, request.target, request.headers, request.body, std::move(parts)});
    m_changed.notify_all();
  }

  void serve(Endpoint endpoint, const httplib::Request& request, httplib::Response& response) {
    record(request);
    FakeAnswer answer;
    {
      std::unique_lock lock(m_mutex);
      m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return !m_stalled[index(endpoint)] || m_closing; });
      answer = answer_of(endpoint);
      if (checks_session(endpoint)) {
        if (auto refused = refusal(request)) answer = std::move(*refused);
      }
      if (endpoint == Endpoint::events && !m_event_answers.empty()) {
        answer = m_event_answers.front();
        if (m_event_answers.size() > 1) m_event_answers.erase(m_event_answers.begin());
      }
    }
    response.status = answer.status;
    if (!answer.cut_short) {
      response.set_content(answer.body, answer.content_type.c_str());
      return;
    }
    // A provider that fails after the body makes the server close the connection mid-answer.
    response.set_content_provider(answer.body.size() + 64, answer.content_type.c_str(),
                                  [body = answer.body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                    sink.write(body.data(), body.size());
                                    return false;
                                  });
  }

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::array<FakeAnswer, kEndpoints> m_answers;
  std::array<bool, kEndpoints> m_stalled{};
  std::vector<RecordedRequest> m_requests;
  std::vector<FakeAnswer> m_event_answers;
  std::string m_session{kToken};
  bool m_closing = false;
  // Last, so that it stops (and its handlers end) before the state they use goes.
  FakeHttpServer m_server{[this](httplib::Server& server) { routes(server); }};
};

} // namespace velmo::testing
