// An in-process HTTP server on 127.0.0.1 with a port the OS picks, for tests that need a peer.
// Tests that include this link cpp-httplib: in their CMakeLists.txt,
//   pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
// and PkgConfig::HTTPLIB among the DEPS.
//
// The TLS variant serves https with a certificate and key from PEM files (made by the test).
// connections() counts the connections accepted so far, TLS handshakes that fail included.
//
// Handlers that must stall (a peer that stops sending) call hold(), which returns when the test
// calls release() or the server shuts down, so that no handler keeps the server from stopping.
#pragma once

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace velmo::testing {

class FakeHttpServer {
 public:
  // `routes` registers the handlers; the server accepts connections once the constructor returns.
  explicit FakeHttpServer(const std::function<void(httplib::Server&)>& routes, int worker_threads = 32)
      : m_server(std::make_unique<httplib::Server>()) {
    start(routes, worker_threads);
  }

  struct Tls {
    std::filesystem::path certificate; // the server's chain, PEM
    std::filesystem::path private_key;  // PEM
  };

  FakeHttpServer(const Tls& tls, const std::function<void(httplib::Server&)>& routes, int worker_threads = 32)
      : m_server(std::make_unique<httplib::SSLServer>(tls.certificate.c_str(), tls.private_key.c_str())),
        m_scheme("https") {
    if (!m_server->is_valid()) {
      ADD_FAILURE() << "the fake server could not load " << tls.certificate << " and " << tls.private_key;
      return;
    }
    start(routes, worker_threads);
  }

  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  ~FakeHttpServer() {
    release();
    if (!m_thread.joinable()) return;
    m_server->stop();
    m_thread.join();
  }

  int port() const { return m_port; }
  // The address of `path` on this server under `host`, which the client must lead to 127.0.0.1.
  std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const {
    return m_scheme + "://" + std::string(host) + ":" + std::to_string(m_port) + std::string(path);
  }
  httplib::Server& server() { return *m_server; }
  int connections() const { return m_connections.load(); }

  // Blocks a handler until release() or the server's end, at most `limit`. Returns whether it
  // was released (false: the limit passed). Counts the handlers that are holding right now.
  bool hold(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(m_mutex);
    ++m_holding;
    m_changed.notify_all();
    const bool released = m_changed.wait_for(lock, limit, [&] { return m_released; });
    --m_holding;
    return released;
  }

  // Waits until some handler holds; false when none did within `limit`.
  bool wait_until_holding(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_holding > 0; });
  }

  void release() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }

 private:
  // Counts each accepted connection, which httplib hands to its task queue.
  class CountingPool : public httplib::ThreadPool {
   public:
    CountingPool(std::size_t threads, std::atomic<int>& count) : httplib::ThreadPool(threads), m_count(count) {}
    void enqueue(std::function<void()> fn) override {
      ++m_count;
      httplib::ThreadPool::enqueue(std::move(fn));
    }

   private:
    std::atomic<int>& m_count;
  };

  void start(const std::function<void(httplib::Server&)>& routes, int worker_threads) {
    m_server->new_task_queue = [this, worker_threads] { return new CountingPool(worker_threads, m_connections); };
    routes(*m_server);
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0) {
      ADD_FAILURE() << "the fake server could not bind to 127.0.0.1";
      return;
    }
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // The socket already listens (connections queue up); stop() only works once the accept loop
    // runs, so wait for that before anyone can ask for it. httplib offers no notification.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_server->is_running() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!m_server->is_running()) ADD_FAILURE() << "the fake server did not start";
  }

  std::unique_ptr<httplib::Server> m_server;
  std::string m_scheme = "http";
  std::atomic<int> m_connections = 0;
  int m_port = -1;
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_holding = 0;
  bool m_released = false;
};

} // namespace velmo::testing
