// llm_chat: one streamed chat request for the interface outside the agent, its events delivered
// on the call's channel; registered by request id so that llm_cancel can stop it.
#pragma once

#include "common/result.hpp"
#include "desktop/invoke.hpp"
#include "llm/conversation.hpp"

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace desktop {
class AppHandle;
}

namespace velmo {

struct LlmRunChannel;

struct LlmChatRequest {
  std::string request_id;
  std::string provider_id;
  std::string model;  // trimmed
  std::vector<ChatMessage> messages;
  ChatOptions options;
};

// Starts the run and registers it under its request id (a run under that id before is aborted
// and ends cancelled). Fails with "не выбрана модель" for a blank model, before anything starts.
// `work` is kept until the run has ended and sent its closing event.
[[nodiscard]] Status llm_chat(const desktop::AppHandle& app, LlmChatRequest request, desktop::PageChannel on_event,
                              std::shared_ptr<void> work = {});

// The run of one llm_chat call: the provider, the conversation, the body, the request through
// the channel's sink, then the sign-out after a refused session and the fallback Done. Fails
// with the provider's or the conversation's message; a stop ends it as cancelled.
[[nodiscard]] Status run_llm_chat(const desktop::AppHandle& app, LlmChatRequest request,
                                  const std::shared_ptr<LlmRunChannel>& channel, std::stop_token stop);

}  // namespace velmo
