// The provider commands and provider_models on the headless back end, over a store in a
// temporary folder and the credentials record in memory, with the program's provider clients.
#pragma once

#include "credentials/credentials.hpp"
#include "credentials/memory_secret_store.hpp"
#include "llm/provider_http.hpp"
#include "model_chat/llm_commands.hpp"
#include "model_chat/llm_runs.hpp"
#include "providers/providers.hpp"
#include "providers/providers_commands.hpp"
#include "support/command_app.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <string>

namespace velmo::testing {

// Lets a test call the provider commands as a page would and get the model list back as a plain
// result. The commands run on a CommandApp that manages the providers store, the HTTP clients and
// the chat runs. The list does not come in the command's own answer but later on a reply channel
// of the page "main", so models() names a channel, sends the command and waits for the first
// message there.
class ModelListApp {
 public:
  ModelListApp() = default;

  desktop::Answer call(std::string command, nlohmann::json args) const {
    return m_app.call(std::move(command), std::move(args));
  }

  // provider_models with `args`: the value or the error of its one reply.
  Result<nlohmann::json> models(nlohmann::json args) {
    // A fresh name for each call, "r1", then "r2", so that an earlier reply is not taken for this
    // one.
    const std::string channel = "r" + std::to_string(++m_replies);
    args["reply"] = nlohmann::json{{"$channel", channel}};
    auto answer = m_app.call("provider_models", args);
    EXPECT_TRUE(answer.ok) << answer.value;
    auto page = m_app.backend().page("main");
    if (!page) return fail("no page");
    const bool replied =
        page->wait_until([&](const auto&) { return !page->channel(channel).empty(); }, std::chrono::seconds(45));
    if (!replied) return fail("no reply");
    nlohmann::json message = page->channel(channel).front();
    // A message without "ok" counts as an error.
    if (message.value("ok", false)) return message["value"];
    return fail(message.value("error", "?"));
  }

  const ProviderHttp& http() const { return *m_http; }

 private:
  static CommandList commands() {
    CommandList list = providers_commands();
    for (auto& command : llm_commands()) list.push_back(std::move(command));
    return list;
  }

  TempDir m_dir;
  std::shared_ptr<Credentials> m_credentials =
      std::make_shared<Credentials>(m_dir.path(), std::make_shared<MemorySecretStore>());
  std::shared_ptr<ProviderHttp> m_http = make_provider_http("test").value();
  // Declared after the folder, credentials and clients because the set-up function reads them
  // while m_app is constructed; it is also destroyed before them.
  CommandApp m_app{commands(), [this](desktop::Builder& builder) {
                     builder.manage<Providers>(JsonFile{m_dir / "providers.json", false}, m_credentials);
                     builder.manage_shared(m_http);
                     builder.manage<LlmRuns>();
                   }};
  int m_replies = 0;
};

}  // namespace velmo::testing
