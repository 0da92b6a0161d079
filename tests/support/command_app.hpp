// An application on the headless back end with one window, "main", whose page calls the
// commands of one registry through dispatch_invoke. The caller registers the commands and the
// state objects they read.
// Tests that include this link velmo_commands and velmo_desktop_headless.
#pragma once

#include "commands/dispatcher.hpp"
#include "desktop/answer.hpp"
#include "desktop/headless/headless.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace velmo::testing {

class CommandApp {
 public:
  CommandApp(CommandList commands, const std::function<void(desktop::Builder&)>& manage_state)
      : m_backend(desktop::headless::HeadlessBackend::create()) {
    m_commands->add(std::move(commands));
    desktop::Builder builder(m_backend);
    builder.invoke_handler(
        [commands = m_commands.get()](desktop::Invoke& call) { return dispatch_invoke(*commands, call); });
    manage_state(builder);
    builder.setup([](const desktop::AppHandle& app) -> Status {
      desktop::WindowOptions main;
      main.label = std::string(desktop::main_window_label);
      main.page = "index.html";
      TRY(app.create_window(std::move(main)));
      return {};
    });
    auto running = desktop::headless::RunningApp::start(m_backend, std::move(builder));
    if (!running) ADD_FAILURE() << running.error();
    m_app = std::move(running).value_or(nullptr);
  }
  ~CommandApp() {
    if (!m_app) return;
    m_commands->wait_idle(std::chrono::seconds(30));
    m_app->stop();
  }

  desktop::headless::HeadlessBackend& backend() const { return *m_backend; }
  desktop::AppHandle app() const { return m_app->handle(); }

  // Calls a command from the main window's page and waits for its answer.
  desktop::Answer call(std::string command, nlohmann::json payload = nlohmann::json::object()) const {
    auto page = m_backend->page(desktop::main_window_label);
    if (!page) return {false, "no page"};
    auto answer = page->call(std::move(command), std::move(payload)).wait(std::chrono::seconds(30));
    EXPECT_TRUE(answer) << "no answer";
    return answer.value_or(desktop::Answer{false, "no answer"});
  }

 private:
  std::shared_ptr<desktop::headless::HeadlessBackend> m_backend;
  std::unique_ptr<CommandRegistry> m_commands = std::make_unique<CommandRegistry>();
  std::unique_ptr<desktop::headless::RunningApp> m_app;
};

}  // namespace velmo::testing
