// A turn's context for tests that talk to the in-process fake provider: chat "c1", message
// "m2", model "model-1", a key the error texts must hide, and one user message of history.
#pragma once

#include "agent/mod/turn_context.hpp"
#include "llm/provider_http.hpp"
#include "site/url.hpp"
#include "support/fake_provider.hpp"

#include <memory>
#include <string>

namespace velmo::testing {

inline const std::shared_ptr<ProviderHttp>& test_provider_http() {
  static const std::shared_ptr<ProviderHttp> http = make_provider_http("test").value();
  return http;
}

inline TurnContext fake_provider_context(const FakeProvider& provider, ProviderFormat format, PermissionMode mode,
                                         std::string question) {
  TurnContext context;
  context.chat_id = "c1";
  context.msg_id = "m2";
  context.model = "model-1";
  context.provider = ResolvedProvider{.address = parse_url(provider.base()).value(),
                                      .format = format,
                                      .complete = false,
                                      .key = "sk-secret",
                                      .headers = {},
                                      .login_token = std::nullopt};
  context.http = test_provider_http();
  context.history = {ChatMessage{"user", std::move(question), {}, {}}};
  context.mode = std::make_shared<rt::Watch<PermissionMode>>(mode);
  context.start_mode = mode;
  return context;
}

}  // namespace velmo::testing
