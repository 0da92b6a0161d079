// One live MCP server's locks behind its operations.
#include "mcp/mcp_server.hpp"

namespace velmo {

std::optional<McpServer::Live> McpServer::lock_live(std::stop_token stop, rt::Timeout timeout) {
  auto guard = m_live.lock(std::move(stop), timeout);
  if (!guard) return std::nullopt;
  return Live(std::move(*guard), m_data);
}

std::optional<McpServer::Live> McpServer::try_lock_live() {
  auto guard = m_live.try_lock();
  if (!guard) return std::nullopt;
  return Live(std::move(*guard), m_data);
}

std::string McpServer::state() const {
  std::lock_guard lock(m_state_mutex);
  return m_state;
}

void McpServer::set_state(std::string_view state) {
  std::lock_guard lock(m_state_mutex);
  m_state = state;
}

void McpServer::call_started() {
  std::lock_guard lock(m_calls_mutex);
  ++m_calls;
}

bool McpServer::call_ended() {
  std::lock_guard lock(m_calls_mutex);
  // The count and the mark are read under one lock, so a retire falls wholly before or after this
  // step. With two calls under way, the first end brings 2 to 1 and returns false; the second
  // returns true if the entry was retired by then.
  return --m_calls == 0 && m_retired.has_value();
}

void McpServer::retire(std::optional<std::string> error) {
  std::lock_guard lock(m_calls_mutex);
  // Fills the outer optional even when `error` is empty: the outer one says "retired", the inner
  // one holds the text to close with.
  m_retired = std::move(error);
}

std::optional<std::optional<std::string>> McpServer::retired_close(const Live&) const {
  std::lock_guard lock(m_calls_mutex);
  if (m_calls > 0) return std::nullopt;
  // An entry that was never retired yields a present value without an error, which means a plain
  // disconnect.
  return m_retired.value_or(std::nullopt);
}

int McpServer::calls_under_way() const {
  std::lock_guard lock(m_calls_mutex);
  return m_calls;
}

void McpServer::set_transport(std::optional<McpConnection> connection) {
  std::lock_guard lock(m_transport_mutex);
  m_transport = std::move(connection);
}

std::optional<McpConnection> McpServer::transport() const {
  std::lock_guard lock(m_transport_mutex);
  return m_transport;
}

// A requested stop cannot be taken back, so tokens handed out later are stopped from the start.
void McpServer::stop_connects() { m_connects_stop.request_stop(); }

std::stop_token McpServer::connects_stop() const { return m_connects_stop.get_token(); }

}  // namespace velmo
