// Both formats are read from one bounded reading of each event's JSON (JsonViewReader): the
// common events (text and reasoning pieces, block starts and stops) straight from its views,
// without a tree; only the values an event carries whole (tool inputs, server blocks, errors)
// become trees.
#include "llm/reply_stream.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/bounded_json.hpp"
#include "common/unicode.hpp"
#include "llm/reply_blocks.hpp"
#include "sse/sse.hpp"

namespace velmo {

using nlohmann::json;

namespace {

// Sent by finish_stream when the stream ends before any stop reason was seen.
constexpr std::string_view cut_short_text = "Ответ оборвался: провайдер закрыл соединение раньше конца ответа";
// Sent by parse_whole_reply when the body gave neither a visible event nor a stop reason, which
// includes a body that is not JSON.
constexpr std::string_view unclear_reply_text = "Провайдер прислал непонятный ответ — проверьте адрес API";

// Applies to each read on its own: one event of a stream, or the whole body of a reply that was
// not streamed.
constexpr JsonLimits reply_limits{.max_bytes = kReplyJsonMaxBytes};

// A missing, negative or fractional index counts as 0. Deltas and stops use the same default, so a
// provider that leaves the index out still has its events meet at block 0.
std::uint64_t block_index(JsonView data) { return data["index"].non_negative_integer().value_or(0); }

// The member `key` of `object` when it is a non-empty string; empty otherwise.
std::string_view non_empty(JsonView object, std::string_view key) { return object[key].string().value_or(""); }

// Sets `slot` to the value of `member` when its name is `name`, and says whether it was: the
// members wanted of an object are taken in one pass over it, the last of a name given twice
// winning. Inlined, each name is compared as a constant: a load or two.
[[gnu::always_inline]] inline bool take(const JsonMember& member, std::string_view name, JsonView& slot) {
  if (member.key != name) return false;
  slot = member.value;
  return true;
}

// A reply whose JSON the reader refused for its size or depth.
bool breaks_a_limit(const JsonError& error) { return error.kind != JsonErrorKind::syntax; }

// Call only when breaks_a_limit() holds: each kind other than too_deep is reported as an oversized
// reply, so a syntax error passed here would get the wrong message.
StreamEvent limit_error(const JsonError& error) {
  if (error.kind == JsonErrorKind::too_deep)
    return ev::Error{fmt::format("Провайдер прислал ответ, вложенный глубже {} уровней", kJsonMaxDepth)};
  return reply_too_large();
}

} // namespace

// The parsing steps; a friend of ReplyState.
struct ReplyParser {
  // A parser lives for one call only; whatever must outlast an event (open blocks, tool calls,
  // token counts, the stop reason) is kept in the state.
  ReplyState& state;
  StreamEventSink sink;

  // Lets the free functions below end a reply without the events of finish_reply().
  void mark_finished() { state.m_finished = true; }

  // Ends the reply at once: tool calls and blocks still open are not sent, nor are usage and Done,
  // so the Error is the last event of the reply.
  void error_event(JsonView error) {
    // The provider's words, often English, set apart from the Russian sentence.
    sink(ev::Error{
        fmt::format("Провайдер прервал ответ. Ответ провайдера: «{}»", error_event_from_json(error.to_json()))});
    state.m_finished = true;
  }

  std::expected<JsonView, JsonError> read(std::string_view text) { return state.m_json->read(text, reply_limits); }

  void refused(const JsonError& error) {
    sink(limit_error(error));
    state.m_finished = true;
  }

  // Counts are replaced, not added up: message_start and message_delta may both report usage, and
  // a count missing from the later report keeps its earlier value.
  void anthropic_usage(JsonView usage) {
    if (!usage.is_object()) return;
    if (auto input = usage["input_tokens"].non_negative_integer()) {
      const std::uint64_t creation = usage["cache_creation_input_tokens"].non_negative_integer().value_or(0);
      const std::uint64_t read = usage["cache_read_input_tokens"].non_negative_integer().value_or(0);
      // The cached parts are reported apart from input_tokens, so the three are summed: 10 input,
      // 200 written to the cache and 3000 read from it give 3210. Without input_tokens the cache
      // counts are ignored.
      state.m_input_tokens = *input + creation + read;
    }
    if (auto output = usage["output_tokens"].non_negative_integer()) state.m_output_tokens = *output;
    if (auto context = usage["context_tokens"].non_negative_integer()) state.m_context_tokens = *context;
  }

  // Runs up to three times for one chunk; each call overwrites only the counts its object has.
  void openai_usage(JsonView usage) {
    if (!usage.is_object()) return;
    if (auto input = usage["prompt_tokens"].non_negative_integer()) state.m_input_tokens = *input;
    if (auto output = usage["completion_tokens"].non_negative_integer()) state.m_output_tokens = *output;
  }

  // Hands over both forms a tool input can arrive in: the text joined from pieces and the value
  // given whole, null when there was none.
  static json tool_input(const OpenBlock& block) {
    return tool_input_from_json(block.arguments, block.input ? block.input.get() : nullptr);
  }

  // Sends only what had to wait for the end of the block: a complete tool input or a complete
  // signature. Text and thinking went out piece by piece as they came, so a thinking block without
  // a signature sends nothing here.
  void close_content_block(const OpenBlock& block) {
    if (block.kind == "server_tool_use") {
      sink(ev::Server{share_json(
          json{{"type", "server_tool_use"}, {"id", block.id}, {"name", block.name}, {"input", tool_input(block)}})});
    } else if (block.kind == "tool_use") {
      sink(ev::ToolUse{block.id, block.name, share_json(tool_input(block))});
    } else if (block.kind == "thinking" && !block.signature.empty()) {
      sink(ev::Signature{block.signature});
    }
  }

  // Sends all that was held back, in a fixed order: collected tool calls, blocks that never got
  // their stop, usage, context size, and Done last. Both maps are emptied, so nothing in them can
  // be sent twice.
  void finish_reply() {
    state.m_finished = true;
    for (const auto& [key, call] : state.m_tool_calls) {
      // A call that never got a name cannot be run and is dropped.
      if (call.name.empty()) continue;
      // A call without an id gets one from its key, so key 2 becomes "call_2"; keys are unique in
      // the map, so these made-up ids differ from each other.
      std::string id = call.id.empty() ? fmt::format("call_{}", key) : call.id;
      sink(ev::ToolUse{std::move(id), call.name, share_json(tool_input(call))});
    }
    state.m_tool_calls.clear();
    for (const auto& [index, block] : state.m_blocks) close_content_block(block);
    state.m_blocks.clear();
    // One known count is enough to report usage; the other is then given as 0.
    if (state.m_input_tokens || state.m_output_tokens)
      sink(ev::Usage{state.m_input_tokens.value_or(0), state.m_output_tokens.value_or(0)});
    if (state.m_context_tokens) sink(ev::Context{*state.m_context_tokens});
    sink(ev::Done{state.m_stop_reason});
  }

  // A block that the provider produced itself, and for a web search result its sources.
  void server_block(JsonView block, std::string_view type) {
    // One shared tree serves both the Server event and the search for sources, and the Server
    // event goes out before the sources taken from it.
    SharedJson whole = share_json(block.to_json());
    sink(ev::Server{whole});
    if (type != "web_search_tool_result") return;
    if (auto sources = sources_from_search_result(*whole)) sink(std::move(*sources));
  }

  // Delta for a "text" block with text, Reasoning for a "thinking" block with thinking.
  void from_content_block(JsonView block) {
    const std::string_view type = non_empty(block, "type");
    if (type == "text") {
      if (auto text = non_empty(block, "text"); !text.empty()) sink(ev::Delta{std::string(text)});
    } else if (type == "thinking") {
      if (auto text = non_empty(block, "thinking"); !text.empty()) sink(ev::Reasoning{std::string(text)});
    }
  }

  // Only tool and thinking blocks are stored in m_blocks, because later deltas add to them. The
  // other kinds are sent at once, and their content_block_stop then finds no open block and does
  // nothing.
  void content_block_start(JsonView data) {
    const JsonView block = data["content_block"];
    if (!block.is_object()) return;
    const std::uint64_t index = block_index(data);
    const std::string_view type = non_empty(block, "type");
    if (type == "redacted_thinking") {
      sink(ev::Server{share_json(block.to_json())});
    } else if (type == "tool_use" || type == "server_tool_use") {
      OpenBlock open;
      open.kind = type;
      open.id = non_empty(block, "id");
      open.name = non_empty(block, "name");
      // Kept next to the text that input_json_delta pieces will add; tool_input() passes on both
      // when the block closes.
      if (const JsonView input = block["input"]) open.input = share_json(input.to_json());
      state.m_blocks[index] = std::move(open);
    } else if (type == "thinking") {
      OpenBlock open;
      open.kind = "thinking";
      // The signature may begin here; signature_delta pieces are appended to it, and it is sent
      // when the block closes.
      open.signature = block["signature"].string().value_or("");
      state.m_blocks[index] = std::move(open);
      from_content_block(block);
    } else if (type.ends_with("_tool_result")) {
      // The suffix covers the results of any server tool, web_search_tool_result among them.
      server_block(block, type);
    } else {
      from_content_block(block);
    }
  }

  // Takes the two members that anthropic_event() already picked out, so the event is not scanned
  // again. Text and thinking pieces are sent without looking up their block; signature and input
  // pieces need an open one and are dropped without it.
  void content_block_delta(JsonView delta, JsonView index) {
    JsonView type_value, text, thinking, signature, partial_json;
    for (const JsonMember member : delta.members()) {
      // The chain stops at the first name that matches; its result is not needed.
      take(member, "type", type_value) || take(member, "text", text) || take(member, "thinking", thinking) ||
          take(member, "signature", signature) || take(member, "partial_json", partial_json);
    }
    const std::optional<std::string_view> type = type_value.string();
    if (!type) return;
    if (*type == "text_delta") {
      if (auto piece = text.string(); piece && !piece->empty()) sink(ev::Delta{std::string(*piece)});
    } else if (*type == "thinking_delta") {
      if (auto piece = thinking.string(); piece && !piece->empty()) sink(ev::Reasoning{std::string(*piece)});
    } else if (*type == "signature_delta") {
      if (OpenBlock* block = open_block(index)) block->signature += signature.string().value_or("");
    } else if (*type == "input_json_delta") {
      if (OpenBlock* block = open_block(index)) block->arguments += partial_json.string().value_or("");
    }
  }

  // The pointer leads into m_blocks, so use it before that block is erased.
  OpenBlock* open_block(JsonView index) {
    const auto open = state.m_blocks.find(index.non_negative_integer().value_or(0));
    return open == state.m_blocks.end() ? nullptr : &open->second;
  }

  // The block leaves the map before it is sent, so a repeated stop finds nothing and
  // finish_reply() does not send it again. For a tool_use block, the pieces {"q": and "x"} have by
  // now been joined to {"q":"x"} and go out as one ToolUse.
  void close_block(std::uint64_t index) {
    const auto open = state.m_blocks.find(index);
    if (open == state.m_blocks.end()) return;
    const OpenBlock block = std::move(open->second);
    state.m_blocks.erase(open);
    close_content_block(block);
  }

  void anthropic_event(std::string_view text, std::optional<std::string_view> event_name) {
    auto read = this->read(text);
    if (!read) {
      // Broken JSON costs only this event and the stream goes on; an event over a limit ends the
      // reply with an error.
      if (breaks_a_limit(read.error())) refused(read.error());
      return;
    }
    const JsonView data = *read;
    JsonView type_value, index, delta;
    for (const JsonMember member : data.members())
      take(member, "type", type_value) || take(member, "index", index) || take(member, "delta", delta);
    // The SSE event name counts only when the data has no string "type".
    const std::string_view type = type_value.string().value_or(event_name.value_or(""));
    if (type == "content_block_delta") {
      content_block_delta(delta, index);
    } else if (type == "content_block_start") {
      content_block_start(data);
    } else if (type == "content_block_stop") {
      close_block(index.non_negative_integer().value_or(0));
    } else if (type == "message_delta") {
      // Only noted here: the reply ends at message_stop, or in finish_stream() if the connection
      // closes first.
      if (auto reason = data["delta"]["stop_reason"].string()) state.m_stop_reason = std::string(*reason);
      anthropic_usage(data["usage"]);
    } else if (type == "message_start") {
      anthropic_usage(data["message"]["usage"]);
    } else if (type == "message_stop") {
      finish_reply();
    } else if (type == "error") {
      const JsonView error = data["error"];
      // Without an "error" member the whole event is shown as the provider's words.
      error_event(error ? error : data);
    }
  }

  // Content is either one string or an array of typed parts; parts of types other than text and
  // thinking are passed over.
  void openai_content(JsonView content) {
    if (auto text = content.string()) {
      if (!text->empty()) sink(ev::Delta{std::string(*text)});
      return;
    }
    for (const JsonView element : content.elements()) {
      const std::optional<std::string_view> type = element["type"].string();
      if (type == "thinking") {
        const json thinking = element["thinking"].to_json();
        std::string text = tool_result_text(&thinking);
        if (!text.empty()) sink(ev::Reasoning{std::move(text)});
      } else if (type == "text") {
        if (auto text = non_empty(element, "text"); !text.empty()) sink(ev::Delta{std::string(text)});
      }
    }
  }

  // Calls come in pieces over several chunks, matched by key and held in m_tool_calls until
  // finish_reply(), since only the end shows that the arguments are complete.
  void openai_tool_calls(JsonView calls) {
    std::uint64_t position = 0;
    for (const JsonView element : calls.elements()) {
      // The position advances for every element, even one with its own index, because the argument
      // of value_or is always evaluated. Elements with no index, index 5 and no index get keys 0,
      // 5 and 2.
      const std::uint64_t key = element["index"].non_negative_integer().value_or(position++);
      auto [it, created] = state.m_tool_calls.try_emplace(key);
      OpenBlock& call = it->second;
      if (created) call.kind = "tool_use";
      // Id and name replace the earlier value instead of joining it, and an empty one in a later
      // piece leaves it alone.
      if (auto id = non_empty(element, "id"); !id.empty()) call.id = id;
      const JsonView function = element["function"];
      if (!function.is_object()) continue;
      if (auto name = non_empty(function, "name"); !name.empty()) call.name = name;
      const JsonView arguments = function["arguments"];
      if (arguments.is_object()) {
        call.input = share_json(arguments.to_json());
      } else if (auto text = arguments.string()) {
        // Text arguments are joined across chunks: {"a" followed by :1} makes {"a":1}.
        call.arguments += *text;
      }
    }
  }

  // Serves streamed chunks and whole replies alike; they differ in whether the choice holds
  // "delta" or "message".
  void parse_openai_chunk(JsonView value) {
    JsonView error, choices, usage, x_groq;
    for (const JsonMember member : value.members())
      take(member, "choices", choices) || take(member, "error", error) || take(member, "usage", usage) ||
          take(member, "x_groq", x_groq);
    // Some providers send "error":null with ordinary chunks, which must not end the reply.
    if (error && !error.is_null()) {
      error_event(error);
      return;
    }
    // Only the first choice is read. A chunk without choices can still carry usage, handled below.
    if (const JsonView choice = choices.front()) {
      JsonView delta, message, finish_reason, choice_usage;
      for (const JsonMember member : choice.members())
        take(member, "delta", delta) || take(member, "finish_reason", finish_reason) ||
            take(member, "message", message) || take(member, "usage", choice_usage);
      const JsonView part = delta ? delta : message;
      if (part.is_object()) {
        JsonView reasoning_content, reasoning, content, tool_calls;
        for (const JsonMember member : part.members())
          take(member, "content", content) || take(member, "reasoning_content", reasoning_content) ||
              take(member, "reasoning", reasoning) || take(member, "tool_calls", tool_calls);
        // The two names are alternatives: "reasoning" is used only when "reasoning_content" is
        // empty, so a chunk with the same thought under both names sends it once.
        std::string_view thought = reasoning_content.string().value_or("");
        if (thought.empty()) thought = reasoning.string().value_or("");
        if (!thought.empty()) sink(ev::Reasoning{std::string(thought)});
        openai_content(content);
        openai_tool_calls(tool_calls);
      }
      // Does not end the reply, so a usage chunk between the finish reason and [DONE] is still
      // counted.
      if (auto reason = finish_reason.string()) state.m_stop_reason = std::string(*reason);
      openai_usage(choice_usage);
    }
    // Later calls win for each count: the choice's usage first, then the chunk's, then that of
    // x_groq.
    openai_usage(usage);
    openai_usage(x_groq["usage"]);
  }

  void openai_event(std::string_view text) {
    // Chunks nearly always come as an object with nothing around it, which needs no trimming.
    const bool bare = text.starts_with('{') && text.ends_with('}');
    const std::string_view trimmed = bare ? text : trim_unicode(text);
    if (trimmed == "[DONE]") {
      finish_reply();
      return;
    }
    auto read = this->read(trimmed);
    if (!read) {
      if (breaks_a_limit(read.error())) refused(read.error());
      return;
    }
    parse_openai_chunk(*read);
  }

  // Blocks are complete here, so tool calls and signatures are sent directly, without passing
  // through m_blocks. The caller adds usage and Done through finish_reply().
  void anthropic_whole(JsonView value) {
    if (value["type"].string() == "error") {
      const JsonView error = value["error"];
      error_event(error ? error : value);
      return;
    }
    for (const JsonView element : value["content"].elements()) {
      const std::string_view kind = non_empty(element, "type");
      if (kind.empty()) continue;
      if (kind == "text") {
        from_content_block(element);
      } else if (kind == "tool_use") {
        const JsonView input = element["input"];
        sink(ev::ToolUse{std::string(element["id"].string().value_or("")),
                         std::string(element["name"].string().value_or("")),
                         share_json(input.is_object() ? input.to_json() : json::object())});
      } else if (kind == "thinking") {
        from_content_block(element);
        if (auto signature = non_empty(element, "signature"); !signature.empty())
          sink(ev::Signature{std::string(signature)});
      } else {
        // Any other kind is kept whole as a server block, unlike in a stream, where only known
        // kinds are.
        server_block(element, kind);
      }
    }
    if (auto reason = value["stop_reason"].string()) state.m_stop_reason = std::string(*reason);
    anthropic_usage(value["usage"]);
  }
};

ReplyState::ReplyState(ProviderFormat format)
    : m_anthropic(format == ProviderFormat::anthropic), m_json(std::make_unique<JsonViewReader>()) {}
// Defaulted in this file, where JsonViewReader is a complete type, as destroying the reader
// requires.
ReplyState::~ReplyState() = default;
ReplyState::ReplyState(ReplyState&&) noexcept = default;
ReplyState& ReplyState::operator=(ReplyState&&) noexcept = default;

void parse_stream_event(ReplyState& state, std::string_view data, std::optional<std::string_view> event,
                        StreamEventSink sink) {
  // Whatever follows the end or an error is ignored, so a reply is not ended twice.
  if (state.finished()) return;
  ReplyParser parser{state, sink};
  if (state.anthropic()) {
    parser.anthropic_event(data, event);
  } else {
    parser.openai_event(data);
  }
}

std::vector<StreamEvent> parse_stream_event(ReplyState& state, const SseEvent& event) {
  std::vector<StreamEvent> out;
  std::optional<std::string_view> name;
  if (event.event) name = *event.event;
  parse_stream_event(state, event.data, name, [&](StreamEvent&& e) { out.push_back(std::move(e)); });
  return out;
}

// To be called when the connection has closed. It returns nothing if the reply has already ended,
// so a second call is harmless.
std::vector<StreamEvent> finish_stream(ReplyState& state) {
  std::vector<StreamEvent> out;
  if (state.finished()) return out;
  auto collect = [&](StreamEvent&& e) { out.push_back(std::move(e)); };
  ReplyParser parser{state, collect};
  // A stop reason shows that the provider was done, even if its end marker never came, so the
  // held-back tool calls and blocks are sent. Without one they are left out, as their inputs may
  // be incomplete.
  if (state.stop_reason()) {
    parser.finish_reply();
  } else {
    parser.mark_finished();
    out.push_back(ev::Error{std::string(cut_short_text)});
  }
  return out;
}

std::vector<StreamEvent> parse_whole_reply(ReplyState& state, std::string_view body) {
  std::vector<StreamEvent> out;
  bool visible = false;
  auto collect = [&](StreamEvent&& e) {
    // Goes by position in the StreamEvent variant: its first two alternatives count as visible, so
    // reordering them changes which replies are accepted.
    if (e.index() == 0 || e.index() == 1) visible = true;
    out.push_back(std::move(e));
  };
  ReplyParser parser{state, collect};
  auto read = parser.read(body);
  if (!read && breaks_a_limit(read.error())) {
    parser.refused(read.error());
    return out;
  }
  // Broken JSON becomes an empty view, which yields no events and so ends in the unclear-reply
  // error below.
  const JsonView value = read.value_or(JsonView());
  if (state.anthropic()) {
    parser.anthropic_whole(value);
  } else {
    parser.parse_openai_chunk(value);
  }
  if (state.finished()) return out;
  // Collected OpenAI tool calls are sent only by finish_reply(), so a reply made up of nothing
  // else is recognised by its stop reason.
  if (visible || state.stop_reason()) {
    parser.finish_reply();
  } else {
    parser.mark_finished();
    out.push_back(ev::Error{std::string(unclear_reply_text)});
  }
  return out;
}

StreamEvent reply_too_large() {
  // Shifting by 20 divides by 1048576 and rounds down: 8388608 bytes would read as 8.
  return ev::Error{fmt::format("Провайдер прислал слишком большой ответ: больше {} МБ", kReplyJsonMaxBytes >> 20)};
}

} // namespace velmo
