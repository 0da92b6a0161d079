/*
 * Joins the public client types to the transfer that does the work. Client::open builds a Transfer
 * on the shared state, starts it and wraps it in a Response, whose methods pass on to it; fetch is
 * open followed by read_all. Failures travel up through TRY.
 */
#include "http/client.hpp"

#include <fmt/format.h>

#include "http/client_state.hpp"
#include "http/transfer.hpp"

namespace velmo::http {

std::string default_user_agent(std::string_view app_version) {
  return fmt::format("Velmo-Desktop/{} ({})", app_version, "Linux");
}

ClientSettings default_client_settings(std::string_view app_version) {
  ClientSettings settings;
  settings.user_agent = default_user_agent(app_version);
  return settings;
}

Response::Response(std::unique_ptr<detail::Transfer> transfer) : m_transfer(std::move(transfer)) {}
// Defined here rather than in the header because deleting the Transfer needs its full type, which
// the header only declares. A moved-from Response holds no transfer, so it may only be assigned to
// or destroyed.
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

const ResponseHead& Response::head() const { return m_transfer->head(); }

HttpResult<std::optional<std::string>> Response::next_chunk() { return m_transfer->next_chunk(); }

HttpResult<void> Response::for_each_chunk(const std::function<Flow(std::string_view)>& on_chunk) {
  while (true) {
    const std::optional<std::string> chunk = TRY(next_chunk());
    // The end of the body is tested first, so `on_chunk` is not called for it. Flow::Stop counts
    // as success and leaves the rest of the body unread.
    if (!chunk || on_chunk(*chunk) == Flow::Stop) return {};
  }
}

void Response::limit_until(std::chrono::steady_clock::time_point at) { m_transfer->limit_until(at); }

HttpResult<std::string> Response::read_all() {
  std::string body;
  while (true) {
    // A failure midway answers only the error; the pieces gathered so far are dropped.
    const std::optional<std::string> chunk = TRY(next_chunk());
    if (!chunk) return body;
    body += *chunk;
  }
}

Client::Client(std::shared_ptr<detail::ClientState> state) : m_state(std::move(state)) {}

Result<Client> Client::create(ClientSettings settings) {
  return Client(TRY(detail::ClientState::create(std::move(settings))));
}

HttpResult<Response> Client::open(Request request, std::stop_token stop) const {
  auto transfer = std::make_unique<detail::Transfer>(m_state, std::move(request), std::move(stop));
  // A failed start returns here and destroys the transfer, so open() makes a Response only from a
  // started one.
  TRY(transfer->start());
  return Response(std::move(transfer));
}

HttpResult<BufferedResponse> Client::fetch(Request request, std::stop_token stop) const {
  Response response = TRY(open(std::move(request), std::move(stop)));
  std::string body = TRY(response.read_all());
  return BufferedResponse{response.head(), std::move(body)};
}

const ClientSettings& Client::settings() const { return m_state->settings(); }

} // namespace velmo::http
