// The program's one HTTP client (HTTP/1.1 and 2, TLS 1.2+, redirects, proxies, streamed bodies).
// A Client is a cheap handle to shared state: copy it freely and use it from any thread; each
// request runs on the calling thread and can be stopped at once through its stop token.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "http/error.hpp"
#include "http/request.hpp"

namespace velmo::http {

enum class ProxyMode {
  SystemAndEnvironment, // the desktop's proxy settings and the proxy environment variables
  None,                 // always direct, whatever the settings and variables say
};

enum class RedirectMode {
  Follow,   // redirects are followed, up to max_redirects
  HandBack, // a 3xx response is the response, for a caller that checks each target itself
};

// Connections to `host` on `port` go to `address` (an IPv4 or IPv6 literal) without a name
// lookup; the request still names the host: in its Host header, the TLS server name and the
// certificate's check. No other name on that port is looked up either: it goes to `address` too.
struct HostPin {
  std::string host;
  int port = 0;
  std::string address;
};

// Every request is bounded by default: a peer that stalls, drips its head or sends a body without
// end fails the request instead of holding it or filling the memory. A request raises a limit
// through its own field of the same purpose (Request::wait_timeout, head_timeout, body_limit).
struct ClientSettings {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(20);
  // Pooled connections unused for longer are closed.
  std::chrono::milliseconds idle_connection_limit = std::chrono::seconds(90);
  // Limit for a whole request, body included; none: no limit (a stream may run for any time).
  std::optional<std::chrono::milliseconds> request_limit;
  // Redirects followed in a row; one more fails the request.
  int max_redirects = 10;
  RedirectMode redirects = RedirectMode::Follow;
  std::optional<HostPin> pin;
  // A PEM file of the certificate authorities to trust in place of the system's.
  std::optional<std::filesystem::path> ca_file;
  ProxyMode proxy = ProxyMode::SystemAndEnvironment;
  // Longest wait for the next byte, unless the request sets its own.
  std::chrono::milliseconds wait_limit = std::chrono::seconds(90);
  // Limit from the start of a request until its final head is in, unless the request sets its own.
  std::chrono::milliseconds head_limit = std::chrono::seconds(60);
  // Most bytes of a response body, unless the request sets its own (kNoBodyLimit for none).
  std::uint64_t body_limit = std::uint64_t{64} << 20;
};

// "Velmo-Desktop/{version} (Linux)".
std::string default_user_agent(std::string_view app_version);

// The program's client settings with that user agent.
ClientSettings default_client_settings(std::string_view app_version);

enum class Flow { Continue, Stop };

namespace detail {
class Transfer;
class ClientState;
} // namespace detail

// A response whose head has arrived and whose body is read piece by piece. Dropping it aborts
// whatever of the transfer is left.
class Response {
 public:
  explicit Response(std::unique_ptr<detail::Transfer> transfer);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  const ResponseHead& head() const;

  // Waits for more of the body and returns what arrived since the last call (never empty), or no
  // value once the body has ended. Fails on a stop, a time-out, a body past its limit or a broken
  // transfer.
  [[nodiscard]] HttpResult<std::optional<std::string>> next_chunk();

  // Hands every piece to `on_chunk` until the body ends or it answers Flow::Stop.
  [[nodiscard]] HttpResult<void> for_each_chunk(const std::function<Flow(std::string_view)>& on_chunk);

  // The rest of the body.
  [[nodiscard]] HttpResult<std::string> read_all();

  // The rest of the body must be in by `at` (or by the request's own limit, when that is
  // earlier): past it, reading fails as ErrorKind::Timeout. For a caller that bounds a whole
  // body read from the moment it starts.
  void limit_until(std::chrono::steady_clock::time_point at);

 private:
  std::unique_ptr<detail::Transfer> m_transfer;
};

struct BufferedResponse {
  ResponseHead head;
  std::string body;
};

class Client {
 public:
  // Fails only when the transport cannot be set up.
  [[nodiscard]] static Result<Client> create(ClientSettings settings);

  // Sends the request, follows redirects and returns once the final response's head is in.
  // A stream that may rightly run past the client's limits raises them in the request: a longer
  // wait_timeout for a peer that is quiet between pieces, body_limit = kNoBodyLimit (or a larger
  // size) for a body that is consumed piece by piece and never held whole.
  [[nodiscard]] HttpResult<Response> open(Request request, std::stop_token stop = {}) const;

  // open() and the whole body, held in memory: keep the body limit to what memory can hold.
  [[nodiscard]] HttpResult<BufferedResponse> fetch(Request request, std::stop_token stop = {}) const;

  const ClientSettings& settings() const;

 private:
  explicit Client(std::shared_ptr<detail::ClientState> state);
  std::shared_ptr<detail::ClientState> m_state;
};

} // namespace velmo::http
