// JSON-RPC messages, ids and replies of the MCP client.
#include "mcp/mcp_jsonrpc.hpp"

#include "common/unicode.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <vector>

namespace velmo {

using nlohmann::json;

namespace {

// Builds the client's messages, pairs replies with the requests that wait for them, and turns a
// reply into a result or an error text. mcp_register_request stores the sending half of a one-shot
// slot under a new id and returns the receiving half, on which mcp_request_with_timeout waits;
// mcp_deliver_response takes the entry out and fills the slot. A request must be registered before
// it is sent, or a quick reply finds no entry and is dropped. The table of waiting requests is
// shared and changes only under its mutex.
constexpr std::size_t kExcerptChars = 4000;

// A request id as this client writes them: an integer of at least 0 without fraction or exponent.
std::optional<std::uint64_t> reply_id(const json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("id");
  if (it == message.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

json jsonrpc_request(std::uint64_t id, std::string_view method, const std::optional<json>& params) {
  json message{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}};
  // Tests the optional, not the JSON in it: a JSON null that is passed in is still written as
  // "params": null.
  if (params) message["params"] = *params;
  return message;
}

json jsonrpc_notification(std::string_view method, const std::optional<json>& params) {
  json message{{"jsonrpc", "2.0"}, {"method", method}};
  if (params) message["params"] = *params;
  return message;
}

// With the default error handler, dump would throw on invalid UTF-8.
std::string jsonrpc_text(const json& message) { return message.dump(-1, ' ', false, json::error_handler_t::replace); }

std::pair<std::uint64_t, rt::OneShotReceiver<json>> mcp_register_request(PendingReplies& pending) {
  // The atomic step gives concurrent callers different ids without the mutex; the first id is 1.
  const std::uint64_t id = pending.next_id.fetch_add(1);
  auto [sender, receiver] = rt::oneshot<json>();
  {
    std::lock_guard lock(pending.mutex);
    pending.waiting.insert_or_assign(id, std::move(sender));
  }
  return {id, std::move(receiver)};
}

void mcp_forget_request(PendingReplies& pending, std::uint64_t id) {
  // Declared before the lock, so the sender is destroyed only after the mutex is released.
  std::optional<rt::OneShotSender<json>> removed;
  std::lock_guard lock(pending.mutex);
  if (auto it = pending.waiting.find(id); it != pending.waiting.end()) {
    removed.emplace(std::move(it->second));
    pending.waiting.erase(it);
  }
}

void mcp_deliver_response(PendingReplies& pending, const json& message) {
  // The server numbers its own requests, so its ping with id 3 must not complete the client's
  // request 3.
  if (is_server_message(message)) return;
  const auto id = reply_id(message);
  if (!id) return;
  std::optional<rt::OneShotSender<json>> slot;
  {
    std::lock_guard lock(pending.mutex);
    auto it = pending.waiting.find(*id);
    if (it == pending.waiting.end()) return;
    slot.emplace(std::move(it->second));
    // Removed under the lock, so a second reply with the same id finds nothing. The send itself
    // happens after the lock is released.
    pending.waiting.erase(it);
  }
  slot->send(message);
}

void mcp_fail_pending(PendingReplies& pending) {
  pending.open = false;
  // Destroying these senders unsent is what ends the waits. As `gone` is declared before the lock,
  // that happens after the mutex is released.
  std::map<std::uint64_t, rt::OneShotSender<json>> gone;
  std::lock_guard lock(pending.mutex);
  gone.swap(pending.waiting);
}

Result<json> mcp_request_with_timeout(PendingReplies& pending, std::uint64_t id, rt::OneShotReceiver<json>& slot,
                                      std::chrono::milliseconds timeout, std::stop_token stop) {
  auto got = slot.wait(stop, timeout);
  if (got.status() == rt::RecvStatus::cancelled) {
    mcp_forget_request(pending, id);
    return fail(std::string(kMcpCancelled));
  }
  if (got.status() == rt::RecvStatus::timeout) {
    mcp_forget_request(pending, id);
    // A reply that came between the time-out and the removal is still this request's.
    got = slot.try_recv();
    if (!got) return fail(fmt::format("MCP-сервер не ответил за {} с", seconds_text(timeout)));
  }
  // No stop and no time-out: the sender went away without a reply, as after mcp_fail_pending.
  if (!got) return fail("MCP-сервер отключился");
  return jsonrpc_result(*got, id);
}

json mcp_cancel_notification(std::uint64_t id) {
  return jsonrpc_notification("notifications/cancelled", json{{"reason", "request cancelled"}, {"requestId", id}});
}

bool is_server_message(const json& message) { return message.is_object() && message.contains("method"); }

std::optional<json> mcp_answer_server_request(const json& message) {
  if (!is_server_message(message)) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end() || id->is_null()) return std::nullopt;
  const json& method = message["method"];
  // The type is tested first because get_ref throws on a value that is not a string; such a method
  // gets the error below.
  if (method.is_string() && method.get_ref<const std::string&>() == "ping")
    return json{{"id", *id}, {"jsonrpc", "2.0"}, {"result", json::object()}};
  // The id goes back just as it came, whether number or string.
  return json{{"error", {{"code", -32601}, {"message", "Method not found"}}}, {"id", *id}, {"jsonrpc", "2.0"}};
}

Result<json> jsonrpc_result(const json& message, std::uint64_t id) {
  // A missing or unsuitable id is an empty optional and so never equals `id`. This also turns away
  // messages that are not objects.
  if (reply_id(message) != id) return fail("MCP прислал ответ с чужим id");
  // Looked for before "result", so a reply with both members counts as failed.
  if (auto error = message.find("error"); error != message.end()) {
    std::string text = "ошибка JSON-RPC";
    std::string suffix;
    if (error->is_object()) {
      if (auto text_member = error->find("message"); text_member != error->end() && text_member->is_string())
        text = text_member->get<std::string>();
      if (auto code = error->find("code"); code != error->end()) {
        // is_number_integer is also true for unsigned values, hence the separate branches. -32601
        // takes the second and gives " (-32601)"; a code that is text or a fraction adds nothing.
        if (code->is_number_unsigned() &&
            code->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          suffix = fmt::format(" ({})", code->get<std::uint64_t>());
        else if (code->is_number_integer() && !code->is_number_unsigned())
          suffix = fmt::format(" ({})", code->get<std::int64_t>());
      }
    }
    return fail(text + suffix);
  }
  if (auto result = message.find("result"); result != message.end()) return *result;
  return fail("в ответе MCP нет result");
}

std::string http_body_excerpt(std::string_view body) {
  // Invalid bytes would make the message unfit to travel as JSON.
  const std::string text = utf8_lossy(body);
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return "пустой ответ";
  return std::string(utf8_first_chars(trimmed, kExcerptChars));
}

std::string seconds_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  std::string text = fmt::format("{}", ms / 1000);
  if (const auto rest = ms % 1000; rest != 0) {
    // Padded to three digits to keep the place value: 1050 ms leaves 50, which becomes "050", then
    // "05", and gives "1.05". The loop below ends because `rest` is not zero.
    std::string fraction = fmt::format("{:03}", rest);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

}  // namespace velmo
