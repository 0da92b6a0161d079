// The "agent" events are written by hand, member by member: "type" must come first and the
// members follow in their fixed order, which a JSON tree with sorted keys would not keep.
#include "agent/mod/agent_events.hpp"

#include "common/json_text.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <string_view>

namespace velmo {

namespace {

using namespace std::string_view_literals;

// One event object being written: `{"type":"<type>"`, then `,"<key>":<value>` per member.
class AgentEventText {
 public:
  // The object is left open after its first member, as in {"type":"start". Since a member is
  // already there, open() can put a comma before each later one without checking whether it is the
  // first.
  explicit AgentEventText(std::string_view type) {
    m_out = R"({"type":)";
    append_json_string(m_out, type);
  }
  AgentEventText& text(std::string_view key, std::string_view value) {
    open(key);
    append_json_string(m_out, value);
    return *this;
  }
  AgentEventText& value(std::string_view key, const nlohmann::json& value) {
    open(key);
    // An indent of -1 gives compact text and false keeps non-ASCII characters unescaped. With the
    // replace handler, invalid UTF-8 becomes a replacement character; the default handler would
    // throw.
    m_out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return *this;
  }
  AgentEventText& number(std::string_view key, std::uint64_t value) {
    open(key);
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room. It writes no
    // terminator, hence the append up to the returned end.
    char digits[24];
    m_out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    return *this;
  }
  AgentEventText& optional_text(std::string_view key, const std::optional<std::string>& value) {
    // An absent value is still written, as null, so the member keeps its place and readers find
    // the key either way.
    if (!value) {
      open(key);
      m_out += "null";
      return *this;
    }
    return text(key, *value);
  }
  AgentEventText& texts(std::string_view key, const std::vector<std::string>& values) {
    open(key);
    m_out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      // The comma goes before every element but the first; an empty list gives [].
      if (i > 0) m_out += ',';
      append_json_string(m_out, values[i]);
    }
    m_out += ']';
    return *this;
  }
  // Closes the object and moves the text out, so it must be the last call on the writer, made
  // once.
  std::string finish() {
    m_out += '}';
    return std::move(m_out);
  }

 private:
  void open(std::string_view key) {
    m_out += ',';
    append_json_string(m_out, key);
    m_out += ':';
  }
  std::string m_out;
};

AgentEventText event_head(std::string_view type, const std::string& chat_id, const std::string& msg_id) {
  AgentEventText out(type);
  out.text("chatId", chat_id).text("msgId", msg_id);
  return out;
}

std::string write_agent_event(const agent_event::Start& e) { return event_head("start", e.chatId, e.msgId).finish(); }
std::string write_agent_event(const agent_event::Delta& e) {
  return event_head("delta", e.chatId, e.msgId).text("text", e.text).finish();
}
std::string write_agent_event(const agent_event::Reasoning& e) {
  return event_head("reasoning", e.chatId, e.msgId).text("text", e.text).finish();
}
std::string write_agent_event(const agent_event::Recast& e) {
  return event_head("recast", e.chatId, e.msgId).text("text", e.text).finish();
}
std::string write_agent_event(const agent_event::Block& e) {
  return event_head("block", e.chatId, e.msgId).value("block", *e.block).finish();
}
std::string write_agent_event(const agent_event::Running& e) {
  return event_head("running", e.chatId, e.msgId).text("id", e.id).finish();
}
std::string write_agent_event(const agent_event::Output& e) {
  AgentEventText out = event_head("output", e.chatId, e.msgId);
  out.text("id", e.id).text("text", e.text);
  // This member is conditional, so the writer is kept in a variable instead of one chain. With
  // skipped at 0 the object ends after text; with 512 it ends in ,"skipped":512}.
  if (e.skipped > 0) out.number("skipped", e.skipped);
  return out.finish();
}
std::string write_agent_event(const agent_event::Ask& e) {
  return event_head("ask", e.chatId, e.msgId).value("request", *e.request).finish();
}
std::string write_agent_event(const agent_event::Answered& e) {
  return event_head("answered", e.chatId, e.msgId).text("id", e.id).finish();
}
std::string write_agent_event(const agent_event::Todos& e) {
  return AgentEventText("todos").text("chatId", e.chatId).value("todos", *e.todos).finish();
}
std::string write_agent_event(const agent_event::Mode& e) {
  return AgentEventText("mode").text("chatId", e.chatId).text("mode", wire_name(e.mode)).finish();
}
std::string write_agent_event(const agent_event::Usage& e) {
  return event_head("usage", e.chatId, e.msgId)
      .number("input", e.input)
      .number("output", e.output)
      .number("context", e.context)
      .finish();
}
// The members do not depend on the outcome: with no error and no notes the text ends in
// "error":null,"notes":[]}.
std::string write_agent_event(const agent_event::End& e) {
  return event_head("end", e.chatId, e.msgId)
      .text("status", e.status)
      .optional_text("error", e.error)
      .texts("notes", e.notes)
      .finish();
}

}  // namespace

std::string agent_event_text(const AgentEvent& event) {
  // The overload is picked by the type the variant holds, so an event type added to AgentEvent
  // does not compile until it has its own write_agent_event.
  return std::visit([](const auto& e) { return write_agent_event(e); }, event);
}

}  // namespace velmo
