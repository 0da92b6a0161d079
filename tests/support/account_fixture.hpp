// The program's own start against a fake service: its site is the fake's address, its secret
// store in memory; the page of the main window makes the calls.
// Tests that include this link velmo_startup, velmo_desktop_headless, velmo_signin and cpp-httplib.
#pragma once

#include "credentials/credentials.hpp"
#include "startup/startup_fixture.hpp"
#include "support/fake_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace velmo::testing {

class AccountTest : public ::testing::Test {
 protected:
  // A token long enough to be taken as a stored session.
  static constexpr std::string_view kStoredToken = "stored-session-token-0123456789";

  // Starts the program, signed in with `token` when one is given.
  void start(std::optional<std::string> token = {},
             nlohmann::json user = nlohmann::json{{"id", "user-0"}, {"name", "Борис"}}) {
    StartOptions options;
    options.site = service.site();
    // Shown only when something shows it.
    options.reveal_fallback = std::chrono::minutes(10);
    if (token) {
      Secrets secrets;
      secrets.velmo = VelmoLogin{*token, user};
      options.stored_secrets = secrets_to_json(secrets);
    }
    program = std::make_unique<StartedProgram>(std::move(options));
    ASSERT_TRUE(program->started()) << program->start_error().value_or("");
  }

  desktop::headless::HeadlessPage page() const { return *program->backend().page("main"); }
  desktop::AppHandle app() const { return program->app(); }

  // Calls a command and waits for its answer.
  desktop::Answer call(std::string command, nlohmann::json payload = nlohmann::json::object()) const {
    auto answer = page().call(std::move(command), std::move(payload)).wait(std::chrono::seconds(30));
    EXPECT_TRUE(answer) << "no answer";
    return answer.value_or(desktop::Answer{false, "no answer"});
  }

  // Calls a reply command and returns the one message on its channel (null when none came).
  nlohmann::json reply(std::string command, nlohmann::json payload = nlohmann::json::object()) const {
    std::string channel = "reply-" + std::to_string(++m_channels);
    payload["reply"] = desktop::channel_ref(channel);
    auto answer = call(std::move(command), std::move(payload));
    EXPECT_TRUE(answer.ok) << answer.value;
    return wait_reply(channel);
  }

  nlohmann::json wait_reply(const std::string& channel,
                            std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    bool came = page().wait_until([&](const auto&) { return !page().channel(channel).empty(); }, limit);
    EXPECT_TRUE(came) << "no reply on " << channel;
    return came ? page().channel(channel).front() : nlohmann::json(nullptr);
  }

  // The login the secret store holds now.
  std::optional<VelmoLogin> stored_login() const {
    auto item = program->store().item();
    if (!item) return std::nullopt;
    auto secrets = secrets_from_json(*item);
    EXPECT_TRUE(secrets) << *item;
    return secrets ? secrets->velmo : std::nullopt;
  }

  std::vector<nlohmann::json> auth_changes() const { return page().events("auth:changed"); }

  FakeService service;
  std::unique_ptr<StartedProgram> program;

 private:
  mutable std::atomic<int> m_channels{0};
};

}  // namespace velmo::testing
