/*
 * Runs one HTTP request, redirects included, on a pair of handles borrowed from ClientState.
 * start() must come first: it repeats begin_hop(), wait() and follow_redirect() until the head of
 * the final response is in, and next_chunk() then hands out the body piece by piece. libcurl calls
 * on_header(), on_body() and on_progress() from inside curl_multi_perform(), on the thread that is
 * in wait(), so the members they fill need no lock. The destructor detaches the easy handle and
 * gives the pair back to the pool.
 */
#include "http/transfer.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <fmt/format.h>

#include "http/redirect.hpp"

namespace velmo::http::detail {

namespace {

using std::chrono::milliseconds;

Error cancelled_error() { return Error{ErrorKind::Cancelled, "request cancelled", "request cancelled"}; }

Error other_error(std::string message) { return Error{ErrorKind::Other, message, message}; }

Error timeout_error(std::string message) { return Error{ErrorKind::Timeout, message, message}; }

ErrorKind kind_of(CURLcode code) {
  switch (code) {
    // The transfer gives libcurl no time limit but the connect limit (its own limits are checked
    // in passed_limit), so libcurl's time-out is always a connection not made in time.
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::ConnectTimeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return ErrorKind::Connect;
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorKind::Cancelled;
    default:
      return ErrorKind::Other;
  }
}

bool has_header(const Request& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const Header& h) { return equals_ignoring_ascii_case(h.name, name); });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// "HTTP/1.1 200 OK", "HTTP/2 404": the status code, or 0.
int status_of(std::string_view status_line) {
  // For "HTTP/2 404" the space is at 6 and the size is 10, just enough for three digits after it.
  const std::size_t space = status_line.find(' ');
  if (space == std::string_view::npos || status_line.size() < space + 4) return 0;
  int status = 0;
  for (char c : status_line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

const char* environment(const char* name) { return std::getenv(name); }

// `from` + `limit`, or the end of time for a limit too long to add.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point from, milliseconds limit) {
  const auto room = std::chrono::steady_clock::time_point::max() - from;
  // Both sides are in milliseconds here; converting a huge limit to the clock's finer unit first
  // could overflow.
  if (limit >= std::chrono::floor<milliseconds>(room)) return std::chrono::steady_clock::time_point::max();
  return from + limit;
}

Error too_large_error(std::uint64_t limit) {
  return Error{ErrorKind::TooLarge, fmt::format("response body larger than {} bytes", limit),
               fmt::format("response body larger than {} bytes", limit)};
}

} // namespace

// No handles are taken yet; the first begin_hop() does that, so a transfer that is never started
// has none to return.
Transfer::Transfer(std::shared_ptr<ClientState> state, Request request, std::stop_token stop)
    : m_state(std::move(state)), m_request(std::move(request)), m_stop(std::move(stop)) {}

Transfer::~Transfer() {
  // This comes before the handles go back, or a late stop request could wake a multi handle that
  // another transfer has taken from the pool by then.
  m_waker.reset(); // waits for a stop callback that is running right now
  if (m_handles) {
    leave_multi();
    curl_easy_reset(m_handles->easy); // drops every pointer into this object
    m_state->return_handles(std::move(m_handles));
  }
  // The easy handle refers to the header list and the multipart body until its reset, so they are
  // freed last.
  free_request_data();
}

HttpResult<void> Transfer::start() {
  TRY(check_request(m_request));
  m_original_origin = origin_of(m_request.url).value_or("");
  m_url = m_request.url;
  m_method = m_request.method;
  m_has_credentials = std::any_of(m_request.headers.begin(), m_request.headers.end(), is_credential);
  const ClientSettings& settings = m_state->settings();
  m_wait_limit = m_request.wait_timeout.value_or(settings.wait_limit);
  m_head_limit = m_request.head_timeout.value_or(settings.head_limit);
  m_body_limit = m_request.body_limit.value_or(settings.body_limit);
  const auto now = Clock::now();
  // The deadlines for the head and the whole request are set once, so redirects share them and do
  // not start them afresh. The wait limit, in contrast, restarts with activity.
  m_head_deadline = deadline_after(now, m_head_limit);
  const auto limit = m_request.total_timeout ? m_request.total_timeout : settings.request_limit;
  if (limit) m_deadline = deadline_after(now, *limit);

  while (true) {
    TRY(begin_hop());
    TRY(wait([&] { return m_head_done; }));
    // wait() also returns when the transfer ends early. If libcurl then reports success although
    // no complete head arrived, CURLE_GOT_NOTHING stands in, so that the caller still gets an
    // error.
    if (!m_head_done) return failed(transport_error(m_result != CURLE_OK ? m_result : CURLE_GOT_NOTHING));
    m_head.url = m_url;
    if (!TRY(follow_redirect())) return {};
  }
}

// Returns true when m_url, m_method and the send flags are set for another hop, and false when the
// current response is the final one. A redirect without a Location header is such a final
// response.
HttpResult<bool> Transfer::follow_redirect() {
  if (!is_redirect_status(m_head.status)) return false;
  if (m_state->settings().redirects == RedirectMode::HandBack) return false;
  const auto location = m_head.header("Location");
  if (!location) return false;
  const int limit = m_state->settings().max_redirects;
  // The count survives begin_hop(), which clears just the status and headers. With a limit of 5,
  // five redirects are followed and the sixth fails.
  if (m_head.redirects >= limit) return failed(other_error(fmt::format("Maximum ({}) redirects followed", limit)));
  std::string next = TRY(resolve_redirect(m_url, *location));
  RedirectMethod method = method_after_redirect(m_head.status, m_method);

  const bool carries_credentials = m_has_credentials && m_send_credentials;
  // A redirect that turns the request into a GET drops the body, so the body does not stop it from
  // leaving the origin.
  const bool carries_body = sends_body() && method.keeps_body;
  // The comparison is with the origin the caller named, not with the previous hop. A target
  // without a readable origin counts as a different one.
  if ((carries_credentials || carries_body) && origin_of(next) != m_original_origin) {
    // The body was meant for the origin the caller named and may hold a key of its own. A 307
    // or 308 asks for the same request again, which without its credentials it no longer is.
    const bool repeats_request = m_head.status == 307 || m_head.status == 308;
    // A POST with an Authorization header shows the cases: a 302 to another origin turns it into a
    // GET that is followed without the header, while a 307 is handed back as the response.
    if (carries_body || (carries_credentials && repeats_request) ||
        m_request.cross_origin_redirect == CrossOriginRedirect::DontFollow) {
      m_head.credentials = RedirectCredentials::NotFollowed;
      return false;
    }
    // Nothing sets this back to true in later hops, so a redirect that returns to the first origin
    // goes without credentials as well.
    m_send_credentials = false;
    m_head.credentials = RedirectCredentials::Dropped;
  }
  m_method = std::move(method.method);
  m_send_body = m_send_body && method.keeps_body;
  m_url = std::move(next);
  ++m_head.redirects;
  return true;
}

// Prepares one request of the redirect chain: picks the proxy, clears what the previous hop left
// behind, configures the easy handle and attaches it to the multi handle. The network work starts
// in wait().
HttpResult<void> Transfer::begin_hop() {
  ProxyChoice proxy{ProxySource::Direct, {}};
  // Chosen anew for each hop, because the answer depends on the URL and a redirect may change its
  // scheme or host.
  if (m_state->settings().proxy == ProxyMode::SystemAndEnvironment)
    proxy = TRY(choose_proxy(m_url, environment, m_state->resolver(), m_stop));

  const std::string origin = origin_of(m_url).value_or("");
  // Later hops keep the same pair, so a redirect to the same server can reuse the connection, and
  // the waker stays tied to the right multi handle.
  if (!m_handles) {
    m_handles = m_state->take_handles(origin);
    if (!m_handles) return failed(other_error("cannot create a transfer"));
    m_waker.emplace(m_stop, Waker{m_handles->multi});
  }
  // The order matters: the easy handle leaves the multi handle, forgets its options, and then the
  // lists those options pointed to are freed. The reset keeps open connections.
  leave_multi();
  curl_easy_reset(m_handles->easy);
  free_request_data();
  // Lets take_handles() match this set to a later request for the same server.
  m_handles->origin = origin;

  m_head.status = 0;
  m_head.headers.clear();
  m_head_done = false;
  // Bytes of a redirect's own body are thrown away here, so the caller sees the final body alone,
  // and the body limit counts from zero again.
  m_body.clear();
  m_body_received = 0;
  m_body_too_large = false;
  m_done = false;
  m_result = CURLE_OK;
  m_uploaded = 0;
  m_errbuf[0] = '\0';

  TRY(configure(proxy));
  const CURLMcode added = curl_multi_add_handle(m_handles->multi, m_handles->easy);
  if (added != CURLM_OK) return failed(other_error(curl_multi_strerror(added)));
  // Set after the add has succeeded, so leave_multi() does not remove a handle that was not
  // attached.
  m_in_multi = true;
  return {};
}

// Does nothing when the handle is not attached, so it can be called before the first hop and again
// in the destructor. Removing a transfer that is still running cuts it off.
void Transfer::leave_multi() {
  if (!m_in_multi) return;
  curl_multi_remove_handle(m_handles->multi, m_handles->easy);
  m_in_multi = false;
}

// Both free functions accept null and the pointers are cleared afterwards, so repeated calls are
// harmless.
void Transfer::free_request_data() {
  curl_slist_free_all(m_header_list);
  m_header_list = nullptr;
  curl_mime_free(m_mime);
  m_mime = nullptr;
}

HttpResult<void> Transfer::configure(const ProxyChoice& proxy) {
  CURL* easy = m_handles->easy;
  const ClientSettings& settings = m_state->settings();
  CURLcode code = CURLE_OK;
  // After the first failure the remaining options are skipped and its code is kept for the check
  // below. curl_easy_setopt() is variadic and reads numbers as long, which is why they are passed
  // as long and not as int.
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_URL, m_url.c_str());
  set(CURLOPT_ERRORBUFFER, m_errbuf);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SHARE, m_state->share());
  set(CURLOPT_USERAGENT, settings.user_agent.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<std::int64_t>(
                               1, std::chrono::ceil<std::chrono::seconds>(settings.idle_connection_limit).count())));
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L); // redirects are followed here, to keep credentials in their origin
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE)); // our headers never go to a proxy's CONNECT
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, this);
  if (settings.pin) set(CURLOPT_RESOLVE, m_state->pinned());
  if (settings.ca_file) set(CURLOPT_CAINFO, settings.ca_file->c_str());
  set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  set(CURLOPT_XFERINFODATA, this);
  set(CURLOPT_NOPROGRESS, 0L);
  // For a direct connection an empty proxy alone overrides the proxy variables that libcurl would
  // otherwise read by itself.
  switch (proxy.source) {
    case ProxySource::Environment:
      break; // libcurl reads the variables, no_proxy included
    case ProxySource::Explicit:
      set(CURLOPT_PROXY, proxy.url.c_str());
      break;
    case ProxySource::Direct:
      set(CURLOPT_PROXY, "");
      set(CURLOPT_NOPROXY, "*");
      break;
  }
  if (code != CURLE_OK) return failed(other_error(curl_easy_strerror(code)));
  TRY(configure_body());
  TRY(build_header_list());
  // libcurl keeps the pointer and does not copy the list, so m_header_list must live until the
  // easy handle is reset.
  code = curl_easy_setopt(easy, CURLOPT_HTTPHEADER, m_header_list);
  if (code != CURLE_OK) return failed(other_error(curl_easy_strerror(code)));
  return {};
}

// An empty string still counts as a body; std::monostate is what stands for none.
bool Transfer::sends_body() const { return m_send_body && !std::holds_alternative<std::monostate>(m_request.body); }

// Picks the libcurl options by method and body. GET and HEAD have modes of their own, other
// methods without a body except POST just replace the method name, and the rest go through
// libcurl's POST machinery.
HttpResult<void> Transfer::configure_body() {
  CURL* easy = m_handles->easy;
  const bool with_body = sends_body();
  CURLcode code = CURLE_OK;
  // NOBODY also tells libcurl not to wait for a response body, which replacing the method name
  // alone would not do.
  if (m_method == "HEAD") {
    code = curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (!with_body && m_method == "GET") {
    code = curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (!with_body && m_method != "POST") {
    code = curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m_method.c_str());
  } else {
    if (auto* multipart = std::get_if<Multipart>(&m_request.body); multipart && with_body) {
      TRY(build_multipart());
      code = curl_easy_setopt(easy, CURLOPT_MIMEPOST, m_mime);
    } else {
      const std::string* bytes = with_body ? std::get_if<std::string>(&m_request.body) : nullptr;
      // The size is given explicitly, so a body may contain NUL bytes. libcurl reads the bytes in
      // place, which means m_request.body must stay unchanged during the transfer. A POST without
      // a body sends zero bytes from "", since a null pointer would make libcurl ask a read
      // callback for data.
      code = curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes ? bytes->size() : 0));
      if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bytes ? bytes->data() : "");
    }
    // A PUT with a body is set up as a POST and then renamed here.
    if (code == CURLE_OK && m_method != "POST") code = curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m_method.c_str());
  }
  if (code != CURLE_OK) return failed(other_error(curl_easy_strerror(code)));
  return {};
}

// If a step fails, the half-built body stays in m_mime and free_request_data() releases it.
HttpResult<void> Transfer::build_multipart() {
  m_mime = curl_mime_init(m_handles->easy);
  if (!m_mime) return failed(other_error("cannot build the multipart body"));
  for (const MultipartPart& part : std::get<Multipart>(m_request.body).parts) {
    curl_mimepart* mime_part = curl_mime_addpart(m_mime);
    if (!mime_part) return failed(other_error("cannot build the multipart body"));
    CURLcode code = curl_mime_name(mime_part, part.name.c_str());
    if (code == CURLE_OK && part.file) {
      // A file that cannot be read fails the transfer when it is sent, with libcurl's message.
      code = curl_mime_filedata(mime_part, part.file->c_str());
      if (code == CURLE_READ_ERROR) code = CURLE_OK;
    } else if (code == CURLE_OK) {
      code = curl_mime_data(mime_part, part.data.data(), part.data.size());
    }
    // Comes after curl_mime_filedata(), which sets the file's own name as the part's file name;
    // this call replaces it.
    if (code == CURLE_OK && part.file_name) code = curl_mime_filename(mime_part, part.file_name->c_str());
    if (code == CURLE_OK && part.content_type) code = curl_mime_type(mime_part, part.content_type->c_str());
    if (code != CURLE_OK) return failed(other_error(curl_easy_strerror(code)));
  }
  return {};
}

HttpResult<void> Transfer::build_header_list() {
  auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(m_header_list, line.c_str());
    // On failure the old list stays in m_header_list, where free_request_data() finds it.
    if (grown) m_header_list = grown;
    return grown != nullptr;
  };
  bool ok = true;
  for (const Header& header : m_request.headers) {
    // Takes effect once follow_redirect() has dropped the credentials for another origin.
    if (!m_send_credentials && is_credential(header)) continue;
    if (!m_send_body && is_body_header(header.name)) continue;
    // "Name;" is libcurl's way of sending a header with an empty value ("Name:" would remove it).
    ok = ok && append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  // libcurl would label a body of bytes (an empty one too: a POST without a body) as a form, and
  // wait for "100 Continue" before large ones.
  if (!std::holds_alternative<Multipart>(m_request.body) && !has_header(m_request, "Content-Type"))
    ok = ok && append("Content-Type:");
  // A name with a colon and no value removes the header libcurl would add by itself.
  if (!has_header(m_request, "Expect")) ok = ok && append("Expect:");
  if (!ok) return failed(other_error("out of memory"));
  return {};
}

// Drives the transfer until ready() holds or the transfer has ended. Success does not tell which
// of the two happened, so callers test their condition again.
template <class Ready>
HttpResult<void> Transfer::wait(Ready ready) {
  CURLM* multi = m_handles->multi;
  // Restarts the wait limit, so time the caller spends between two calls of next_chunk() does not
  // count as silence from the server.
  note_activity();
  while (true) {
    if (m_stop.stop_requested()) return failed(cancelled_error());
    int running = 0;
    CURLMcode code = curl_multi_perform(multi, &running);
    if (code != CURLM_OK) return failed(other_error(curl_multi_strerror(code)));
    collect_finished();
    if (ready() || m_done) return {};

    // passed_limit() shortens this to the nearest deadline: with 300 ms left of a limit the poll
    // lasts 300 ms at most.
    milliseconds poll_for(1000);
    if (std::optional<Error> passed = passed_limit(Clock::now(), poll_for)) return failed(std::move(*passed));
    // Returns early when a socket is ready, libcurl has a timer due, or the stop callback wakes it.
    code = curl_multi_poll(multi, nullptr, 0, static_cast<int>(poll_for.count()), nullptr);
    if (code != CURLM_OK) return failed(other_error(curl_multi_strerror(code)));
  }
}

std::optional<Error> Transfer::passed_limit(Clock::time_point now, milliseconds& poll_for) const {
  auto passed = [&](Clock::time_point at) {
    if (at <= now) return true;
    // Rounded up, so that 0.4 ms left polls for 1 ms; rounding down would give 0 and spin until
    // the deadline.
    poll_for = std::min(poll_for, std::chrono::ceil<milliseconds>(at - now));
    return false;
  };
  if (passed(deadline_after(m_last_activity, m_wait_limit)))
    return timeout_error(fmt::format("no data received for {} ms", m_wait_limit.count()));
  // Each header line is activity, so a head sent a line at a time passes every wait limit.
  if (!m_head_done && passed(m_head_deadline))
    return timeout_error(fmt::format("no complete response head within {} ms", m_head_limit.count()));
  if (m_deadline && passed(*m_deadline)) return timeout_error("the request took longer than its time limit");
  return std::nullopt;
}

void Transfer::collect_finished() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(m_handles->multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    m_done = true;
    // The multi handle drives a single easy handle, so a finished message is about this transfer.
    m_result = message->data.result;
  }
}

// Returns the bytes gathered so far, or nullopt at the end of the body. A stop request comes
// first, even before bytes that are already buffered.
HttpResult<std::optional<std::string>> Transfer::next_chunk() {
  if (m_stop.stop_requested()) return failed(cancelled_error());
  // Buffered bytes go out before a stored error or the end is reported, so what arrived before a
  // failure still reaches the caller.
  if (!m_body.empty()) return std::exchange(m_body, {});
  if (m_error) return std::unexpected(*m_error);
  if (m_done) return body_end();
  TRY(wait([&] { return !m_body.empty(); }));
  // The last bytes and the end can come in the same round; the bytes go out now and the next call
  // reports the end.
  if (!m_body.empty()) return std::exchange(m_body, {});
  return body_end();
}

HttpResult<std::optional<std::string>> Transfer::body_end() {
  // Tested first, because libcurl reports the refusal by on_body() as a write error, which would
  // hide the real reason.
  if (m_body_too_large) return failed(too_large_error(m_body_limit));
  if (m_result != CURLE_OK) return failed(transport_error(m_result));
  return std::nullopt;
}

std::unexpected<Error> Transfer::failed(Error error) {
  // Kept so that a later next_chunk() can report the same error again.
  m_error = error;
  return std::unexpected(std::move(error));
}

Error Transfer::transport_error(CURLcode code) const {
  Error error;
  error.kind = kind_of(code);
  // begin_hop() empties the buffer, so text found in it belongs to the current hop.
  error.message = m_errbuf[0] ? std::string(m_errbuf) : std::string(curl_easy_strerror(code));
  long os_error = 0;
  // The system's error number is used for a failed connect alone, where it gives a cause such as
  // "Connection refused".
  if (error.kind == ErrorKind::Connect && code == CURLE_COULDNT_CONNECT &&
      curl_easy_getinfo(m_handles->easy, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error != 0)
    error.cause = std::generic_category().message(static_cast<int>(os_error));
  else
    error.cause = error.message;
  return error;
}

void Transfer::take_header_line(std::string_view line) {
  if (m_head_done) return; // trailers after a chunked body
  if (line.starts_with("HTTP/")) {
    m_head.status = status_of(line);
    // A new status line starts a new head, so headers of a 100 Continue do not mix with those of
    // the 200 that follows it.
    m_head.headers.clear();
    return;
  }
  const std::string_view content = trim(line);
  if (content.empty()) {
    // The blank line after a head; informational heads (100 Continue and the like) are skipped.
    m_head_done = m_head.status >= 200 || m_head.status == 101;
    return;
  }
  // The test looks at the raw line, since trimming has removed the indentation. "X-A: one"
  // followed by "  two" becomes "one two".
  if ((line.front() == ' ' || line.front() == '\t') && !m_head.headers.empty()) {
    m_head.headers.back().second += ' ';
    m_head.headers.back().second += content; // an obsolete folded continuation line
    return;
  }
  const std::size_t colon = content.find(':');
  if (colon == std::string_view::npos) return;
  m_head.headers.emplace_back(std::string(trim(content.substr(0, colon))),
                              std::string(trim(content.substr(colon + 1))));
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  transfer.note_activity();
  transfer.take_header_line(std::string_view(data, size * count));
  // A return value other than the number of bytes given would make libcurl abort the transfer.
  return size * count;
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  const std::size_t bytes = size * count;
  transfer.note_activity();
  // Subtracting avoids the overflow that adding could cause near kNoBodyLimit, and the count does
  // not exceed the limit, so the difference cannot wrap. With a limit of 10 and 8 bytes received,
  // 2 more are taken and 3 are refused.
  if (bytes > transfer.m_body_limit - transfer.m_body_received) {
    transfer.m_body_too_large = true;
    return 0; // ends the transfer: nothing past the limit is read, let alone kept
  }
  transfer.m_body_received += bytes;
  transfer.m_body.append(data, bytes);
  return bytes;
}

int Transfer::on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto& transfer = *static_cast<Transfer*>(self);
  // libcurl calls this also while nothing moves, so just a changed count is treated as activity.
  if (uploaded != transfer.m_uploaded) {
    transfer.m_uploaded = uploaded; // a slow upload is progress too
    transfer.note_activity();
  }
  return 0;
}

} // namespace velmo::http::detail
