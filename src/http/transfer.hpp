// One request on the calling thread: its hops through redirects, the wait loop with the stop
// token and the deadlines, and the body as it arrives. Internal to the HTTP module.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "http/client_state.hpp"
#include "http/error.hpp"
#include "http/proxy.hpp"
#include "http/request.hpp"

namespace velmo::http::detail {

class Transfer {
 public:
  Transfer(std::shared_ptr<ClientState> state, Request request, std::stop_token stop);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sends the request and follows redirects until the final response's head is in.
  HttpResult<void> start();
  const ResponseHead& head() const { return m_head; }
  HttpResult<std::optional<std::string>> next_chunk();
  void limit_until(std::chrono::steady_clock::time_point at) { m_deadline = m_deadline ? std::min(*m_deadline, at) : at; }

 private:
  using Clock = std::chrono::steady_clock;

  struct Waker {
    CURLM* multi;
    void operator()() const { curl_multi_wakeup(multi); }
  };

  HttpResult<void> begin_hop();
  HttpResult<void> configure(const ProxyChoice& proxy);
  HttpResult<void> configure_body();
  HttpResult<void> build_multipart();
  HttpResult<void> build_header_list();
  void leave_multi();
  void free_request_data();
  HttpResult<bool> follow_redirect();
  bool sends_body() const;
  template <class Ready>
  HttpResult<void> wait(Ready ready);
  std::optional<Error> passed_limit(Clock::time_point now, std::chrono::milliseconds& poll_for) const;
  void collect_finished();
  HttpResult<std::optional<std::string>> body_end();
  std::unexpected<Error> failed(Error error);
  Error transport_error(CURLcode code) const;
  void take_header_line(std::string_view line);
  void note_activity() { m_last_activity = Clock::now(); }

  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_body(char* data, size_t size, size_t count, void* self);
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded);

  std::shared_ptr<ClientState> m_state;
  Request m_request;
  std::stop_token m_stop;
  std::unique_ptr<Handles> m_handles;
  std::optional<std::stop_callback<Waker>> m_waker;
  bool m_in_multi = false;

  // What the current hop sends.
  std::string m_original_origin;
  std::string m_url;
  std::string m_method;
  bool m_send_body = true;
  bool m_has_credentials = false;
  bool m_send_credentials = true;
  curl_slist* m_header_list = nullptr;
  curl_mime* m_mime = nullptr;
  char m_errbuf[CURL_ERROR_SIZE] = {};

  // What the current hop received.
  ResponseHead m_head;
  bool m_head_done = false;
  std::string m_body;
  std::uint64_t m_body_received = 0; // of this hop's body, counted against m_body_limit
  bool m_body_too_large = false;
  bool m_done = false;
  CURLcode m_result = CURLE_OK;
  curl_off_t m_uploaded = 0;
  std::optional<Error> m_error;

  // The request's limits, its own or the client's.
  std::chrono::milliseconds m_wait_limit{};
  std::chrono::milliseconds m_head_limit{};
  std::uint64_t m_body_limit = 0;

  Clock::time_point m_last_activity;
  Clock::time_point m_head_deadline;
  std::optional<Clock::time_point> m_deadline;
};

} // namespace velmo::http::detail
