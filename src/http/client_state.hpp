// What every request of one Client shares: its settings, the DNS cache, the desktop's proxy
// resolver and a pool of idle transfer handles that keep their connections open for reuse.
// Internal to the HTTP module.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "http/client.hpp"
#include "http/proxy.hpp"

namespace velmo::http::detail {

// A multi handle with the one easy handle it drives. The multi handle owns the connection cache,
// so connections survive from one request to the next that takes the same handles. libcurl does
// not support sharing one connection cache between concurrent threads, so each set is used by
// one thread at a time and comes back to the pool afterwards.
struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string origin; // of the last request, to send the next one to the same server here
  std::chrono::steady_clock::time_point idle_since;

  Handles();
  ~Handles();
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  bool valid() const { return multi && easy; }
};

class ClientState {
 public:
  static Result<std::shared_ptr<ClientState>> create(ClientSettings settings);
  ~ClientState();
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;

  const ClientSettings& settings() const { return m_settings; }
  CURLSH* share() const { return m_share; }
  // The pinned host as libcurl's resolve list; null without a pin.
  curl_slist* pinned() const { return m_pinned; }
  // The desktop's proxy resolver, looked up on the first call; null for a direct client.
  GProxyResolver* resolver() const;

  // Idle handles that last served `origin` if there are some, else any, else new ones; null when
  // libcurl cannot make any.
  std::unique_ptr<Handles> take_handles(const std::string& origin);
  void return_handles(std::unique_ptr<Handles> handles);

 private:
  explicit ClientState(ClientSettings settings);
  void lock(curl_lock_data data);
  void unlock(curl_lock_data data);
  std::vector<std::unique_ptr<Handles>> take_expired();

  ClientSettings m_settings;
  CURLSH* m_share = nullptr;
  curl_slist* m_pinned = nullptr;
  mutable std::once_flag m_resolver_once;
  mutable GProxyResolver* m_resolver = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> m_share_locks;
  std::mutex m_pool_mutex;
  std::vector<std::unique_ptr<Handles>> m_idle; // least recently used first
};

} // namespace velmo::http::detail
