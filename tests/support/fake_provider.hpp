// A fake model provider on 127.0.0.1: answers given in order, each a status, a content type and
// a body written piece by piece, then ended, cut off or held; the requests are recorded.
// Tests that include this link cpp-httplib.
#pragma once

#include "support/http_server.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmo::testing {

// One answer of the fake provider: a status, a content type and a body written piece by piece,
// then ended, cut off, or held until the test ends.
struct Answer {
  enum class End { done, cut, hold };
  int status = 200;
  std::string content_type = "text/event-stream";
  std::vector<std::string> pieces;
  End end = End::done;
  bool hold_before_head = false;
  std::vector<std::pair<std::string, std::string>> headers = {};  // more headers of the answer
};

inline Answer page(int status) {
  return Answer{.status = status, .content_type = "text/html", .pieces = {"<html><body>Bad gateway</body></html>"}};
}

inline Answer json_answer(int status, const nlohmann::json& body) {
  return Answer{.status = status, .content_type = "application/json", .pieces = {body.dump()}};
}

inline Answer stream(std::string body, Answer::End end = Answer::End::done) {
  return Answer{.pieces = {std::move(body)}, .end = end};
}

// A provider that gives its answers in order (the last one again and again), or as a function of
// each request and its number (from 0) decides, and records the requests. With a model list it
// also answers every GET of a path ending in "/models" with {"data": models}.
class FakeProvider {
 public:
  using AnswerFor = std::function<Answer(const httplib::Request&, std::size_t index)>;

  explicit FakeProvider(std::vector<Answer> answers) : FakeProvider(in_order(std::move(answers))) {}
  explicit FakeProvider(AnswerFor answer_for, nlohmann::json models = nullptr)
      : m_answer_for(std::move(answer_for)), m_models(std::move(models)), m_server([this](httplib::Server& s) {
          s.Post(".*", [this](const httplib::Request& request, httplib::Response& response) { serve(request, response); });
          if (!m_models.is_null()) {
            s.Get(".*/models", [this](const httplib::Request&, httplib::Response& response) {
              response.set_content(nlohmann::json{{"data", m_models}}.dump(), "application/json");
            });
          }
        }) {}

  std::string base() const { return m_server.url("/v1"); }
  FakeHttpServer& server() { return m_server; }

  std::vector<httplib::Request> requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }
  std::vector<std::chrono::steady_clock::time_point> times() const {
    std::lock_guard lock(m_mutex);
    return m_times;
  }
  nlohmann::json body(std::size_t index) const { return nlohmann::json::parse(requests().at(index).body); }

  bool wait_for_requests(std::size_t count) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_requests.size() >= count; });
  }

 private:
  void serve(const httplib::Request& request, httplib::Response& response) {
    std::size_t index = 0;
    {
      std::lock_guard lock(m_mutex);
      index = m_requests.size();
      m_requests.push_back(request);
      m_times.push_back(std::chrono::steady_clock::now());
      m_changed.notify_all();
    }
    auto answer = std::make_shared<const Answer>(m_answer_for(request, index));
    if (answer->hold_before_head) m_server.hold();
    response.status = answer->status;
    // Closed after each answer: a connection kept for the next request would hold the server's
    // end until its keep-alive time passes.
    response.set_header("Connection", "close");
    for (const auto& [name, value] : answer->headers) response.set_header(name, value);
    response.set_chunked_content_provider(answer->content_type, [this, answer](std::size_t, httplib::DataSink& sink) {
      for (const std::string& piece : answer->pieces)
        if (!sink.write(piece.data(), piece.size())) return false;
      if (answer->end == Answer::End::done) {
        sink.done();
        return true;
      }
      if (answer->end == Answer::End::hold) m_server.hold();
      return false;  // the connection closes without the body's end
    });
  }

  static AnswerFor in_order(std::vector<Answer> answers) {
    // Shared by the copies of the function rather than copied, as bodies may be large.
    auto kept = std::make_shared<const std::vector<Answer>>(std::move(answers));
    return [kept](const httplib::Request&, std::size_t index) { return kept->at(std::min(index, kept->size() - 1)); };
  }

  AnswerFor m_answer_for;
  nlohmann::json m_models;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<httplib::Request> m_requests;
  std::vector<std::chrono::steady_clock::time_point> m_times;
  FakeHttpServer m_server;
};

} // namespace velmo::testing
