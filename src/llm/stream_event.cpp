// Event JSON is written by hand, member by member: "type" must come first, and a reply streams
// many small events, so no JSON tree is built for them.
#include "llm/stream_event.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/unicode.hpp"
#include "desktop/invoke.hpp"

namespace velmo {

using namespace std::string_view_literals;

// The tree is const because copies of the pointer share it.
SharedJson share_json(nlohmann::json value) { return std::make_shared<const nlohmann::json>(std::move(value)); }

namespace {


// The largest 64-bit value has 20 digits, so 24 bytes always suffice and the error code need not
// be looked at.
void append_number(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// A null pointer is written as JSON null. Invalid UTF-8 inside the value is replaced, since dump
// would otherwise throw in the middle of an event.
void append_json_value(std::string& out, const SharedJson& value) {
  if (!value) {
    out += "null";
    return;
  }
  out += value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// `head` ({"type":"<type>","<member>":), then "<text>"}
void append_text_event(std::string& out, std::string_view head, std::string_view text) {
  out.append(head);
  append_json_string(out, text);
  out += '}';
}

// Has one overload for each event type, as std::visit requires. Each appends a complete object to
// `out` and leaves what is already there.
struct EventWriter {
  std::string& out;

  void operator()(const ev::Delta& e) { append_text_event(out, R"({"type":"delta","text":)"sv, e.text); }
  void operator()(const ev::Reasoning& e) { append_text_event(out, R"({"type":"reasoning","text":)"sv, e.text); }
  void operator()(const ev::Recast& e) { append_text_event(out, R"({"type":"recast","text":)"sv, e.text); }
  void operator()(const ev::Signature& e) { append_text_event(out, R"({"type":"signature","signature":)"sv, e.signature); }
  void operator()(const ev::ToolUse& e) {
    out += R"({"type":"toolUse","id":)"sv;
    append_json_string(out, e.id);
    out += R"(,"name":)"sv;
    append_json_string(out, e.name);
    out += R"(,"input":)"sv;
    append_json_value(out, e.input);
    out += '}';
  }
  void operator()(const ev::Server& e) {
    out += R"({"type":"server","block":)"sv;
    append_json_value(out, e.block);
    out += '}';
  }
  void operator()(const ev::Sources& e) {
    out += R"({"type":"sources","items":[)"sv;
    for (std::size_t i = 0; i < e.items.size(); ++i) {
      if (i > 0) out += ',';
      out += R"({"title":)"sv;
      append_json_string(out, e.items[i].title);
      out += R"(,"url":)"sv;
      append_json_string(out, e.items[i].url);
      out += '}';
    }
    out += "]}";
  }
  void operator()(const ev::Usage& e) {
    out += R"({"type":"usage","input":)"sv;
    append_number(out, e.input);
    out += R"(,"output":)"sv;
    append_number(out, e.output);
    out += '}';
  }
  void operator()(const ev::Context& e) {
    out += R"({"type":"context","tokens":)"sv;
    append_number(out, e.tokens);
    out += '}';
  }
  void operator()(const ev::Done& e) {
    out += R"({"type":"done","stopReason":)"sv;
    if (e.stop_reason) {
      append_json_string(out, *e.stop_reason);
    } else {
      out += "null";
    }
    out += '}';
  }
  void operator()(const ev::Error& e) { append_text_event(out, R"({"type":"error","message":)"sv, e.message); }
};

// ---- the reasoning split ----

constexpr std::string_view open_tag = "<think>";
constexpr std::string_view close_tag = "</think>";
// An odd number of these before a position means that it lies inside a fenced code block.
constexpr std::string_view fence = "```";

// Length of the longest end of `text`, 7 bytes down to 1, that begins "</think>".
std::size_t partial_close_tag(std::string_view text) {
  // Starts one byte short of the full tag because callers have already searched for that. "a</th"
  // gives 4.
  for (std::size_t n = std::min<std::size_t>(close_tag.size() - 1, text.size()); n > 0; --n)
    if (text.substr(text.size() - n) == close_tag.substr(0, n)) return n;
  return 0;
}

// Fence marks in `text`, each counted after the end of the previous one.
std::size_t fences_without_overlap(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = text.find(fence); at != std::string_view::npos; at = text.find(fence, at + fence.size()))
    ++count;
  return count;
}

// Releases held text that turned out not to be part of a tag: as reasoning inside a think block,
// else as visible text. It is taken out of the state before anything is emitted.
void flush_pending(ThinkSplitter& s, StreamEventSink sink) {
  if (s.pending.empty()) return;
  std::string pending = std::move(s.pending);
  s.pending.clear();
  if (s.in_think) {
    sink(ev::Reasoning{std::move(pending)});
  } else {
    think_text_step(s, std::move(pending), sink);
  }
}

// Emits `text` as Reasoning when it is not empty.
void emit_reasoning(std::string_view text, StreamEventSink sink) {
  if (!text.empty()) sink(ev::Reasoning{std::string(text)});
}

// The visible text after a handled closing tag, without its leading white space.
void after_close_tag(ThinkSplitter& s, std::string_view rest, StreamEventSink sink) {
  // Set before the text is emitted, so think_text_step no longer records it and later deltas pass
  // straight through.
  s.settled = true;
  const std::string_view visible = trim_unicode_start(rest);
  if (!visible.empty()) think_text_step(s, std::string(visible), sink);
}

// `text` as a string of its own: `working` itself, moved, when `text` is all of it.
std::string take_text(std::string& working, std::string_view text) {
  // Saves a copy in the common case. The move leaves views into `working` unusable, so callers
  // must copy the held tail first.
  if (text.data() == working.data() && text.size() == working.size()) return std::move(working);
  return std::string(text);
}

// Emits reasoning up to the closing tag and holds back an end that may begin one. "plan</th" gives
// Reasoning "plan" and holds "</th"; a following "ink>Hi" completes the tag and gives Delta "Hi".
void split_in_think(ThinkSplitter& s, std::string& working, std::string_view text, StreamEventSink sink) {
  const std::size_t p = text.find(close_tag);
  if (p != std::string_view::npos) {
    emit_reasoning(text.substr(0, p), sink);
    s.in_think = false;
    after_close_tag(s, text.substr(p + close_tag.size()), sink);
    return;
  }
  const std::size_t held = partial_close_tag(text);
  std::string pending(text.substr(text.size() - held));
  if (held < text.size()) sink(ev::Reasoning{take_text(working, text.substr(0, text.size() - held))});
  s.pending = std::move(pending);
}

// Whether a "</think>" at `p` closes reasoning that had no opening tag.
bool is_bare_close_tag(const ThinkSplitter& s, std::string_view text, std::size_t p) {
  // Once an opening tag has gone out as visible text, a closing tag is taken for its partner and
  // stays text too.
  if (s.open_tag_seen) return false;
  const std::string_view before = text.substr(0, p);
  // At p = 0 the character before the tag is the last one already sent. A backtick there means the
  // tag is being quoted as code.
  const std::string_view previous = p > 0 ? before : std::string_view(s.sent);
  if (!previous.empty() && previous.back() == '`') return false;
  // Fences already sent are added to those before the tag in this piece: 1 + 0 is odd, so the tag
  // is inside a code block and stays text.
  if ((s.fences + fences_without_overlap(before)) % 2 != 0) return false;
  return before.find(open_tag) == std::string_view::npos;
}

// Handles replies that do not start with an opening tag. After Delta "let me", the piece
// "see</think>Ok" gives Recast "let me", Reasoning "see" and Delta "Ok": what was shown as answer
// text is handed over again, whole, before the rest of the reasoning.
void split_tracking(ThinkSplitter& s, std::string& working, std::string_view text, StreamEventSink sink) {
  const std::size_t p = text.find(close_tag);
  if (p != std::string_view::npos && is_bare_close_tag(s, text, p)) {
    std::string sent = std::move(s.sent);
    s.sent.clear();
    if (!sent.empty()) sink(ev::Recast{std::move(sent)});
    s.settled = true;
    emit_reasoning(text.substr(0, p), sink);
    after_close_tag(s, text.substr(p + close_tag.size()), sink);
    return;
  }
  const std::size_t held = partial_close_tag(text);
  const std::string_view visible = text.substr(0, text.size() - held);
  // Copied before take_text may move `working`, which `text` points into.
  std::string pending(text.substr(text.size() - held));
  if (!visible.empty()) think_text_step(s, take_text(working, visible), sink);
  s.pending = std::move(pending);
}

// Text is judged together with what was held back, so a tag split between deltas is still found.
// Once settled, nothing is searched or held.
void split_delta(ThinkSplitter& s, std::string text, StreamEventSink sink) {
  if (s.settled) {
    think_text_step(s, std::move(text), sink);
    return;
  }
  std::string working;
  if (s.pending.empty()) {
    working = std::move(text);
  } else {
    working = std::move(s.pending);
    working += text;
    s.pending.clear();
  }
  std::string_view rest = working;
  // The first text that is not white space decides whether the reply opens with reasoning. "\n<th"
  // is held whole; "ink>a" then makes "\n<think>a", which drops the line break and the tag and
  // gives Reasoning "a". If no tag comes, `rest` still covers the leading white space, so none is
  // lost.
  if (!s.decided) {
    const std::string_view visible = trim_unicode_start(working);
    const bool may_open = visible.size() < open_tag.size() && open_tag.starts_with(visible);
    if (visible.empty() || may_open) {
      s.pending = std::move(working);
      return;
    }
    s.decided = true;
    if (visible.starts_with(open_tag)) {
      s.in_think = true;
      rest = visible.substr(open_tag.size());
    }
  }
  if (s.in_think) {
    split_in_think(s, working, rest, sink);
  } else {
    split_tracking(s, working, rest, sink);
  }
}

} // namespace

void append_stream_event_json(std::string& out, const StreamEvent& event) { std::visit(EventWriter{out}, event); }

std::string stream_event_json_text(const StreamEvent& event) {
  std::string out;
  append_stream_event_json(out, event);
  return out;
}

// The channel supplies the string and the event is written straight into it, without a text of its
// own in between.
bool stream_event_json(const desktop::PageChannel& channel, const StreamEvent& event) {
  return channel.send_written([&](std::string& out) { append_stream_event_json(out, event); });
}

// Sends visible text and, until the splitter is settled, records it: `sent` keeps all of it for a
// possible Recast, while the fence count and open_tag_seen serve is_bare_close_tag.
void think_text_step(ThinkSplitter& s, std::string text, StreamEventSink sink) {
  if (text.empty()) return;
  if (!s.settled) {
    const std::size_t old_end = s.sent.size();
    s.sent += text;
    const std::string_view sent = s.sent;
    // Starts two bytes back to catch a fence split between pieces without counting an old one
    // again: after "ab``", a new "`" is searched from 2 and adds one.
    for (std::size_t at = sent.find(fence, old_end >= 2 ? old_end - 2 : 0); at != std::string_view::npos;
         at = sent.find(fence, at + 1))
      ++s.fences;
    // Six bytes back, one less than the tag's length, finds a tag that straddles the join.
    if (sent.find(open_tag, old_end >= 6 ? old_end - 6 : 0) != std::string_view::npos) s.open_tag_seen = true;
  }
  sink(ev::Delta{std::move(text)});
}

void split_think_tags(ThinkSplitter& s, StreamEvent event, StreamEventSink sink) {
  // The numbers are positions in the StreamEvent variant, so a change to the order of its types
  // must be matched here.
  switch (event.index()) {
  case 0: // Delta
    split_delta(s, std::move(std::get<ev::Delta>(event).text), sink);
    return;
  case 4: // ToolUse
  case 5: // Server
  case 9: // Done
  case 10: // Error
    // Held text came before this event and must reach the sink first; after Done or Error it would
    // come too late.
    flush_pending(s, sink);
    sink(std::move(event));
    return;
  // These pass without a flush, so a Usage may overtake a held "</th", which can still be
  // completed by the next delta.
  default: // Reasoning, Recast, Signature, Sources, Usage, Context
    sink(std::move(event));
  }
}

// The list is empty when the whole delta is held back, and can have several events when a tag is
// completed.
std::vector<StreamEvent> split_think_tags(ThinkSplitter& splitter, StreamEvent event) {
  std::vector<StreamEvent> out;
  split_think_tags(splitter, std::move(event), [&](StreamEvent&& e) { out.push_back(std::move(e)); });
  return out;
}

} // namespace velmo
