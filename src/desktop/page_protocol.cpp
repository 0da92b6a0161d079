// Encoding and decoding the messages between the shell and its pages.
#include "desktop/page_protocol.hpp"

#include "common/base64.hpp"
#include "common/json_text.hpp"
#include "common/read_json.hpp"
#include "common/utf8.hpp"
#include "desktop/answer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace desktop::protocol {

namespace {

std::optional<std::uint64_t> read_id(const nlohmann::json& message) {
  auto found = message.find("id");
  if (found == message.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

std::expected<RawBody, std::string> read_raw(const nlohmann::json& message) {
  const auto& raw = message.at("raw");
  if (!raw.is_string()) return std::unexpected("\"raw\" is not a Base64 text");
  auto bytes = velmo::base64_decode(raw.get_ref<const std::string&>());
  if (!bytes) return std::unexpected("\"raw\" is not a Base64 text");
  RawBody body{std::move(*bytes), {}};
  auto headers = message.find("headers");
  if (headers == message.end() || headers->is_null()) return body;
  if (!headers->is_object()) return std::unexpected("\"headers\" is not an object");
  for (const auto& [name, value] : headers->items()) {
    if (!value.is_string()) return std::unexpected(fmt::format("header {} is not a text", name));
    std::string lower = name;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    body.headers[lower] = value.get<std::string>();
  }
  return body;
}

// Finds the top-level "id" of a message without building it (the wrapper writes it first), for
// the answer to a message that is refused whole.
class CallIdScan {
 public:
  std::optional<std::uint64_t> id;

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(nlohmann::json::number_integer_t) { return value(); }
  bool number_unsigned(nlohmann::json::number_unsigned_t number) {
    if (m_depth == 1 && m_at_id) {
      id = number;
      return false;
    }
    return value();
  }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return value(); }
  bool string(std::string&) { return value(); }
  bool binary(nlohmann::json::binary_t&) { return value(); }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& key) {
    m_at_id = m_depth == 1 && key == "id";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

 private:
  bool value() {
    m_at_id = false;
    return true;
  }
  bool open() {
    m_at_id = false;
    ++m_depth;
    return true;
  }
  bool close() {
    --m_depth;
    return true;
  }

  std::size_t m_depth = 0;
  bool m_at_id = false;
};

std::optional<std::uint64_t> scan_call_id(std::string_view text) {
  CallIdScan scan;
  try {
    nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &scan);
  } catch (const nlohmann::json::exception&) {
    // Only a look for the id: a text that breaks off simply has none.
  }
  return scan.id;
}

CallError refusal(std::string_view text, const velmo::JsonError& error) {
  switch (error.kind) {
    case velmo::JsonErrorKind::too_large:
      return {scan_call_id(text), fmt::format("the message is longer than {} bytes", kPageMessageMaxBytes)};
    case velmo::JsonErrorKind::too_deep:  // only a message that is no object: members too deep are dropped
      return {{}, fmt::format("the message nests deeper than {} levels", velmo::kJsonMaxDepth)};
    case velmo::JsonErrorKind::syntax:
      break;
  }
  return {{}, "the message is not a JSON object"};
}

} // namespace

std::expected<CallMessage, CallError> parse_call(std::string_view text) {
  auto read = velmo::read_json(text, {.max_bytes = kPageMessageMaxBytes, .deep_member = velmo::DeepMember::drop});
  if (!read) return std::unexpected(refusal(text, read.error()));
  nlohmann::json& message = read->value;
  if (!message.is_object()) return std::unexpected(CallError{{}, "the message is not a JSON object"});
  auto id = read_id(message);
  if (!id) return std::unexpected(CallError{{}, "the message has no call id"});
  auto command = message.find("cmd");
  if (command == message.end() || !command->is_string()) {
    return std::unexpected(CallError{id, "the message names no command"});
  }
  CallMessage call{*id, command->get<std::string>(), {}};
  if (!read->dropped.empty()) {
    return std::unexpected(CallError{id, fmt::format("command {}: \"{}\" nests deeper than {} levels", call.command,
                                                     read->dropped.front(), velmo::kJsonMaxDepth)});
  }
  if (message.contains("raw")) {
    auto raw = read_raw(message);
    if (!raw) return std::unexpected(CallError{id, fmt::format("command {}: {}", call.command, raw.error())});
    call.payload = Payload(std::move(*raw));
    return call;
  }
  auto payload = message.find("payload");
  if (payload != message.end()) call.payload = Payload(std::move(*payload));
  return call;
}

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string encode_call(std::uint64_t id, std::string_view command, const nlohmann::json& payload) {
  return json_text({{"id", id}, {"cmd", command}, {"payload", payload}});
}

std::string encode_raw_call(std::uint64_t id, std::string_view command, const RawBody& body) {
  return json_text({{"id", id}, {"cmd", command}, {"raw", velmo::base64_encode(body.bytes)}, {"headers", body.headers}});
}

namespace {

// About how long a value's text is: its strings and names, and a few bytes for each value.
std::size_t text_size_guess(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: return value.get_ref<const std::string&>().size() + 2;
    case nlohmann::json::value_t::array: {
      std::size_t size = 2;
      for (const auto& item : value) size += text_size_guess(item) + 1;
      return size;
    }
    case nlohmann::json::value_t::object: {
      std::size_t size = 2;
      for (const auto& [key, item] : value.items()) size += key.size() + 4 + text_size_guess(item);
      return size;
    }
    default: return 8;
  }
}

// Appends the value's text as json_text writes it. Strings that are UTF-8 (as nearly all are)
// are escaped eight bytes at a time; anything else is written by the JSON library.
void append_json_text(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (velmo::is_valid_utf8(text)) {
        velmo::append_json_string(out, text);
        return;
      }
      break;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        append_json_text(out, item);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        if (velmo::is_valid_utf8(key)) {
          velmo::append_json_string(out, key);
        } else {
          out += json_text(nlohmann::json(key));
        }
        out += ':';
        append_json_text(out, item);
      }
      out += '}';
      return;
    }
    default: break;
  }
  out += json_text(value);
}

}  // namespace

std::string answer_message(std::uint64_t id, const Answer& answer) {
  std::string out = fmt::format(R"({{"kind":"answer","id":{},"ok":{},"{}":)", id, answer.ok, answer.ok ? "value" : "error");
  // The value is written straight after its envelope, into room made for it at once: one text of
  // a large answer, not two, and no copying from room to room as it grows.
  out.reserve(out.size() + text_size_guess(answer.value) + 1);
  append_json_text(out, answer.value);
  out.append("}");
  return out;
}

namespace {

using namespace std::string_view_literals;

// `text` as a JSON string. Printable ASCII without quotes or backslashes, as names nearly always
// are, stands as it is; anything else is written by the JSON library.
void append_quoted(std::string& out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (!plain) {
    out += json_text(nlohmann::json(text));
    return;
  }
  out += '"';
  out.append(text);
  out += '"';
}

// {"kind":"<kind>","<kind>":<name>,"<member>":
void append_wrap_start(std::string& out, std::string_view kind, std::string_view name, std::string_view member) {
  out.append(R"({"kind":")"sv).append(kind).append(R"(",")"sv).append(kind).append(R"(":)"sv);
  append_quoted(out, name);
  out.append(R"(,")"sv).append(member).append(R"(":)"sv);
}

// {"kind":"<kind>","<kind>":<name>,"<member>":<value>}, the value's text copied in once.
std::string wrap(std::string_view kind, std::string_view name, std::string_view member, std::string_view value_json) {
  std::string out;
  out.reserve(value_json.size() + name.size() + 2 * kind.size() + member.size() + 26);
  append_wrap_start(out, kind, name, member);
  out.append(value_json).append("}");
  return out;
}

} // namespace

std::string event_message(std::string_view event, std::string_view payload_json) {
  return wrap("event", event, "payload", payload_json);
}

std::string channel_message(std::string_view channel, std::string_view message_json) {
  return wrap("channel", channel, "message", message_json);
}

void append_channel_message_start(std::string& out, std::string_view channel) {
  append_wrap_start(out, "channel", channel, "message");
}


} // namespace desktop::protocol
