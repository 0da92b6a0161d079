// A model's reply written out as a provider streams it, in either format: the text in a few
// pieces, each tool call with its arguments split across several pieces, the token counts and the
// stop reason. One server-sent event per piece, so that a fake can write them one by one.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::testing {

struct ScriptedCall {
  std::string id;
  std::string name;
  nlohmann::json input = nlohmann::json::object();
};

struct ScriptedReply {
  std::string text = {};
  std::vector<ScriptedCall> calls = {};  // after the text
  // The provider's own tool calls ("server_tool_use"), before the text; the Anthropic format only.
  std::vector<ScriptedCall> server_calls = {};
  std::uint64_t input_tokens = 100;
  std::uint64_t output_tokens = 20;
  // The stop reason as the format spells it; none: "tool_use" / "tool_calls" with calls, else
  // "end_turn" / "stop".
  std::optional<std::string> stop = {};
};

// {"text", "calls": [{"id", "name", "input"}], "usage": {"input", "output"}, "stop"}, every member
// optional. Throws nlohmann::json's exceptions on members of the wrong type.
inline ScriptedReply scripted_reply_from_json(const nlohmann::json& value) {
  ScriptedReply reply;
  reply.text = value.value("text", "");
  for (const nlohmann::json& call : value.value("calls", nlohmann::json::array()))
    reply.calls.push_back({call.at("id").get<std::string>(), call.at("name").get<std::string>(),
                           call.value("input", nlohmann::json::object())});
  if (auto usage = value.find("usage"); usage != value.end()) {
    reply.input_tokens = usage->value("input", reply.input_tokens);
    reply.output_tokens = usage->value("output", reply.output_tokens);
  }
  if (auto stop = value.find("stop"); stop != value.end() && stop->is_string()) reply.stop = stop->get<std::string>();
  return reply;
}

// `text` cut into `count` pieces of about equal size, never inside a UTF-8 sequence (a piece that
// ends inside one could not travel in a JSON string). Empty pieces are left out.
inline std::vector<std::string> split_pieces(std::string_view text, std::size_t count) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t i = 1; i <= count && start < text.size(); ++i) {
    std::size_t end = i == count ? text.size() : text.size() * i / count;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    if (end > start) pieces.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

inline std::string sse_event(std::string_view name, const nlohmann::json& data) {
  std::string out;
  if (!name.empty()) out += "event: " + std::string(name) + "\n";
  return out + "data: " + data.dump() + "\n\n";
}

inline std::vector<std::string> anthropic_stream(const ScriptedReply& reply) {
  using json = nlohmann::json;
  std::vector<std::string> events;
  auto add = [&](std::string_view type, json data) {
    data["type"] = type;
    events.push_back(sse_event(type, data));
  };
  add("message_start", {{"message",
                         {{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"}, {"content", json::array()},
                          {"usage", {{"input_tokens", reply.input_tokens}, {"output_tokens", 1}}}}}});
  int index = 0;
  auto add_call = [&](std::string_view type, const ScriptedCall& call) {
    add("content_block_start",
        {{"index", index},
         {"content_block", {{"type", type}, {"id", call.id}, {"name", call.name}, {"input", json::object()}}}});
    for (const std::string& piece : split_pieces(call.input.dump(), 3))
      add("content_block_delta",
          {{"index", index}, {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}});
    add("content_block_stop", {{"index", index}});
    ++index;
  };
  for (const ScriptedCall& call : reply.server_calls) add_call("server_tool_use", call);
  if (!reply.text.empty()) {
    add("content_block_start", {{"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    for (const std::string& piece : split_pieces(reply.text, 3))
      add("content_block_delta", {{"index", index}, {"delta", {{"type", "text_delta"}, {"text", piece}}}});
    add("content_block_stop", {{"index", index}});
    ++index;
  }
  for (const ScriptedCall& call : reply.calls) add_call("tool_use", call);
  const std::string stop = reply.stop.value_or(reply.calls.empty() ? "end_turn" : "tool_use");
  add("message_delta", {{"delta", {{"stop_reason", stop}}}, {"usage", {{"output_tokens", reply.output_tokens}}}});
  add("message_stop", json::object());
  return events;
}

inline std::vector<std::string> openai_stream(const ScriptedReply& reply) {
  using json = nlohmann::json;
  std::vector<std::string> events;
  auto chunk = [&](json delta, json finish = nullptr) {
    return json{{"id", "chatcmpl-fake"},
                {"object", "chat.completion.chunk"},
                {"choices", {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}}}};
  };
  events.push_back(sse_event("", chunk({{"role", "assistant"}, {"content", ""}})));
  for (const std::string& piece : split_pieces(reply.text, 3)) events.push_back(sse_event("", chunk({{"content", piece}})));
  for (std::size_t i = 0; i < reply.calls.size(); ++i) {
    const ScriptedCall& call = reply.calls[i];
    events.push_back(sse_event(
        "", chunk({{"tool_calls",
                    {{{"index", i}, {"id", call.id}, {"type", "function"},
                      {"function", {{"name", call.name}, {"arguments", ""}}}}}}})));
    for (const std::string& piece : split_pieces(call.input.dump(), 3))
      events.push_back(
          sse_event("", chunk({{"tool_calls", {{{"index", i}, {"function", {{"arguments", piece}}}}}}})));
  }
  json last = chunk(json::object(), reply.stop.value_or(reply.calls.empty() ? "stop" : "tool_calls"));
  last["usage"] = {{"prompt_tokens", reply.input_tokens},
                   {"completion_tokens", reply.output_tokens},
                   {"total_tokens", reply.input_tokens + reply.output_tokens}};
  events.push_back(sse_event("", last));
  events.push_back("data: [DONE]\n\n");
  return events;
}

}  // namespace velmo::testing
