// A running mock-llm (the npm package @dwmkerr/mock-llm, installed by scripts/install-node-peers)
// on 127.0.0.1: an independent OpenAI-compatible server whose answers a test sets with rules.
// The server is started in a process group of its own and killed with it when the object goes.
#pragma once

#include "http/client.hpp"
#include "runtime/process.hpp"
#include "support/loopback_port.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

namespace velmo::testing {

class MockLlm {
 public:
  // Starts the server with no rules and waits until it answers GET /ready. A port taken between
  // its choice and the server's start is tried again with another.
  explicit MockLlm(const std::filesystem::path& folder) {
    const std::filesystem::path program = build_dir() / "node-peers/node_modules/.bin/mock-llm";
    if (!std::filesystem::exists(program)) {
      ADD_FAILURE() << program << " is missing: run scripts/install-node-peers " << build_dir();
      return;
    }
    const std::filesystem::path config = folder / "mock-llm.yaml";
    std::ofstream(config) << "rules: []\n";
    for (int attempt = 0; attempt < 3 && !m_ready; ++attempt) start(program, config);
    if (!m_ready) ADD_FAILURE() << "mock-llm did not start:\n" << output();
  }
  MockLlm(const MockLlm&) = delete;
  MockLlm& operator=(const MockLlm&) = delete;
  ~MockLlm() { stop(); }

  bool ready() const { return m_ready; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
  }

  // Replaces the rules (POST /config); the last rule that matches a request answers it. A
  // streamed answer comes in pieces of `chunk_size` characters, `interval_ms` apart.
  void set_rules(const nlohmann::json& rules, int chunk_size = 50, int interval_ms = 50) {
    http::Request request{.method = "POST", .url = url("/config")};
    request.headers.push_back({.name = "Content-Type", .value = "application/json"});
    request.body = nlohmann::json{{"streaming", {{"chunkSize", chunk_size}, {"chunkIntervalMs", interval_ms}}},
                                  {"rules", rules}}
                       .dump();
    auto response = client().fetch(std::move(request));
    ASSERT_TRUE(response) << response.error().message;
    ASSERT_EQ(response->head.status, 200) << response->body;
  }

 private:
  static const http::Client& client() {
    static const http::Client direct = [] {
      http::ClientSettings settings = http::default_client_settings("test");
      settings.proxy = http::ProxyMode::None;
      return http::Client::create(settings).value();
    }();
    return direct;
  }

  void start(const std::filesystem::path& program, const std::filesystem::path& config) {
    stop();
    m_port = free_port();
    rt::ProcessOptions options{.argv = {program.string(), "--config", config.string()},
                               .env = {{"HOST", "127.0.0.1"}, {"PORT", std::to_string(m_port)}}};
    options.stdout_mode = rt::Stdio::pipe;
    options.stderr_mode = rt::Stdio::pipe;
    auto child = rt::spawn_process(options);
    if (!child) {
      ADD_FAILURE() << child.error();
      return;
    }
    m_child = std::make_unique<rt::Child>(std::move(*child));
    const std::string listening = "server running on 127.0.0.1:" + std::to_string(m_port);
    m_readers.emplace_back(&MockLlm::drain, this, std::move(m_child->stdout_pipe()));
    m_readers.emplace_back(&MockLlm::drain, this, std::move(m_child->stderr_pipe()));
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(60),
                       [&] { return m_output.find(listening) != std::string::npos || m_ended == 2; });
    if (m_output.find(listening) == std::string::npos) return;
    lock.unlock();
    auto ready = client().fetch(http::Request{.url = url("/ready"), .total_timeout = std::chrono::seconds(10)});
    m_ready = ready && ready->head.status == 200;
  }

  // Keeps the server's output (so that it never blocks on a full pipe) until the pipe closes.
  void drain(rt::UniqueFd fd) {
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(m_mutex);
      if (n <= 0) {
        ++m_ended;
        m_changed.notify_all();
        return;
      }
      m_output.append(buffer, static_cast<std::size_t>(n));
      m_changed.notify_all();
    }
  }

  std::string output() {
    std::lock_guard lock(m_mutex);
    return m_output;
  }

  // Kills the server's group; the readers then see their pipes close.
  void stop() {
    m_child.reset();
    for (auto& reader : m_readers) reader.join();
    m_readers.clear();
    std::lock_guard lock(m_mutex);
    m_ended = 0;
    m_ready = false;
  }

  std::unique_ptr<rt::Child> m_child;
  std::vector<std::thread> m_readers;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::string m_output;
  int m_ended = 0;  // pipes closed
  int m_port = 0;
  bool m_ready = false;
};

// A rule for POST "/v1/chat/completions": the requests that `match` (a JMESPath expression over
// the request) selects are answered with `status` and `content`.
inline nlohmann::json chat_completion_rule(std::string match, int status, const nlohmann::json& content) {
  return nlohmann::json{{"path", "^/v1/chat/completions$"},
                        {"method", "POST"},
                        {"match", std::move(match)},
                        {"response", {{"status", status}, {"content", content.dump()}}}};
}

// A whole chat reply of `text`; mock-llm streams its content when the request asks for a stream.
inline nlohmann::json chat_completion(const std::string& text, const std::string& model) {
  return nlohmann::json{
      {"id", "chatcmpl-1"},
      {"object", "chat.completion"},
      {"model", model},
      {"choices", {{{"message", {{"role", "assistant"}, {"content", text}}}, {"finish_reason", "stop"}}}}};
}

}  // namespace velmo::testing
