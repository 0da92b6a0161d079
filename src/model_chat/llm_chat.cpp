/*
 * Runs one streamed chat request on a task of its own. llm_chat checks the model name, hands the
 * request to the task and registers that task with the event channel, so its own Status covers
 * only the start. run_llm_chat then resolves the provider, gathers the conversation, builds the
 * body and sends it; the stream's events pass through one sink, which the closing step receives
 * afterwards.
 */
#include "model_chat/llm_chat.hpp"

#include "common/unicode.hpp"
#include "desktop/app_handle.hpp"
#include "llm/model_request.hpp"
#include "llm/provider_http.hpp"
#include "llm/request_body.hpp"
#include "llm/server_tools.hpp"
#include "localchats/local_chats.hpp"
#include "memory/memory.hpp"
#include "model_chat/chat_conversation.hpp"
#include "model_chat/llm_runs.hpp"
#include "model_chat/reply_sinks.hpp"
#include "model_chat/resolve_provider.hpp"
#include "runtime/task.hpp"
#include "settings/settings.hpp"

#include <nlohmann/json.hpp>

namespace velmo {

Status run_llm_chat(const desktop::AppHandle& app, LlmChatRequest request,
                    const std::shared_ptr<LlmRunChannel>& channel, std::stop_token stop) {
  const bool is_service = request.provider_id == velmo_provider_id;
  const ResolvedProvider provider = TRY(resolve_provider(app, request.provider_id));
  const LlmConversation conversation =
      TRY(build_llm_chat_request(request.messages, request.options, app.state<LocalChats>().attachments_dir,
                                 app.state<Settings>(), app.state<Memory>()));
  // Must come before build_request_body, which reads these options. An unset webSearch compares
  // unequal to true, so it adds no tool, just like false.
  if (is_service && request.options.webSearch == true) request.options.serverTools.push_back(web_search_tool());
  nlohmann::json body = build_request_body(conversation, provider.format == ProviderFormat::anthropic, request.model,
                                           request.options);

  // The event callback below holds this by reference, so it has to outlive the request.
  LlmSinkState sink = llm_sink_state(provider.key, is_service, channel);
  ModelRequest model = model_request(
      app.state<ProviderHttp>(), provider, body,
      [&sink](StreamEvent&& event) { return send_llm_event(sink, std::move(event)); },
      app.state_or_default<ModelRequestTimings>());
  // A stop ends the request by throwing; the steps after it run on every other way out.
  send_model_request(model, stop);
  after_llm_request(app, sink, provider.login_token);
  return {};
}

Status llm_chat(const desktop::AppHandle& app, LlmChatRequest request, desktop::PageChannel on_event,
                std::shared_ptr<void> work) {
  request.model = std::string(trim_unicode(request.model));
  if (request.model.empty()) return fail("не выбрана модель");
  auto channel = std::make_shared<LlmRunChannel>(std::move(on_event));
  // Copied first, because the request is moved into the task and the id is still needed to
  // register the run.
  const std::string request_id = request.request_id;
  rt::Task<void> task =
      rt::spawn_long("llm-chat", [app, request = std::move(request), channel](std::stop_token stop) mutable -> Status {
        return run_llm_chat(app, std::move(request), channel, std::move(stop));
      });
  start_llm_run(app.shared_state<LlmRuns>(), request_id, std::move(task), std::move(channel), std::move(work));
  return {};
}

}  // namespace velmo
