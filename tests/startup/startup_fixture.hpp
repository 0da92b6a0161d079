// The program's own start on the headless back end: the state registered by the run function,
// the set-up step with an in-memory secret store and a counting sleep inhibitor, and the
// application running on a thread of its own. HOME and VELMO_HOME point into a temporary folder.
#pragma once

#include "config/app_context.hpp"
#include "config/embedded.hpp"
#include "config/site_address.hpp"
#include "credentials/memory_secret_store.hpp"
#include "desktop/answer.hpp"
#include "desktop/headless/headless.hpp"
#include "shell/power.hpp"
#include "commands/dispatcher.hpp"
#include "startup/app_main.hpp"
#include "startup/program_commands.hpp"
#include "support/fake_keep_awake.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmo::testing {

struct StartOptions {
  SetupInputs inputs{};
  std::vector<std::string> launch_urls{};
  std::chrono::milliseconds reveal_fallback = std::chrono::seconds(5);
  // Runs before the start, with the data directory's path (not yet created).
  std::function<void(const std::filesystem::path& data_dir)> prepare{};
  // Runs before the start, with the home folder (HOME), which exists.
  std::function<void(const std::filesystem::path& home)> prepare_home{};
  // The credentials record in the secret store at start.
  std::optional<std::string> stored_secrets{};
  // Runs on the back end before the start.
  std::function<void(desktop::headless::HeadlessBackend&)> prepare_backend{};
  // Registers state objects before the start (timings that a test shortens, say).
  std::function<void(desktop::Builder&)> manage_state{};
  // The service's site address (a fake service's, say).
  std::string site = "https://velmo.app";
};

class StartedProgram {
 public:
  explicit StartedProgram(StartOptions options = {})
      : m_home("HOME", (m_dir / "home").c_str()), m_velmo_home("VELMO_HOME", data_dir().c_str()),
        m_xdg("XDG_DATA_HOME", nullptr), m_site(site_url_variable, options.site.c_str()),
        m_telegram("VELMO_TELEGRAM_API", "http://127.0.0.1:9") {
    std::filesystem::create_directories(m_dir / "home");
    if (options.prepare_home) options.prepare_home(m_dir / "home");
    if (options.prepare) options.prepare(data_dir());
    // The start refuses a data directory its group or others may write to: one that a test made
    // under a mask that lets the group write (as a user's own group often may) is narrowed first.
    std::error_code ignored;
    std::filesystem::permissions(data_dir(), std::filesystem::perms::group_write | std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove, ignored);
    m_store->set_item(options.stored_secrets);
    m_backend = desktop::headless::HeadlessBackend::create();
    m_backend->launch_urls().set(options.launch_urls);
    if (options.prepare_backend) options.prepare_backend(*m_backend);

    SiteAddress site = *parse_site_address(options.site);
    AppContext context = build_context(embedded_interface_files(), site);
    SetupPlatform platform;
    platform.secret_store = [store = m_store](const std::filesystem::path&) { return store; };
    platform.keep_awake = [] { return std::make_shared<FakeKeepAwake>(); };
    platform.reveal_fallback = options.reveal_fallback;

    auto commands = std::make_shared<CommandRegistry>();
    m_commands = commands;
    register_program_commands(*commands);
    desktop::Builder builder(m_backend);
    builder.addon(quick_shortcut_addon());
    if (options.manage_state) options.manage_state(builder);
    auto assembled = assemble_program(builder, site, context, commands, options.inputs, platform);
    EXPECT_TRUE(assembled) << assembled.error();
    auto running = desktop::headless::RunningApp::start(m_backend, std::move(builder), shell_config(context));
    if (!running) {
      m_start_error = running.error();
      return;
    }
    m_app = std::move(*running);
  }

  ~StartedProgram() { stop(); }

  // Exits the application (its exit event runs) and waits for its loop to end.
  void stop() {
    if (m_app && !m_stopped) m_app->stop();
    m_stopped = true;
  }

  std::filesystem::path data_dir() const { return m_dir / "data"; }
  const std::optional<std::string>& start_error() const { return m_start_error; }
  bool started() const { return m_app != nullptr; }
  desktop::AppHandle app() const { return m_app->handle(); }
  desktop::headless::HeadlessBackend& backend() const { return *m_backend; }
  MemorySecretStore& store() const { return *m_store; }
  // The program's commands: wait_idle waits for the work that calls started.
  const CommandRegistry& commands() const { return *m_commands; }
  // Lets the main thread deliver what was posted so far.
  void settle() const { m_backend->on_main([] {}); }
  std::optional<desktop::headless::WindowRecord> main_window() const { return m_backend->window("main"); }

  // A command called from the main page, and its answer; a call that never answers fails the test.
  desktop::Answer call(std::string command, nlohmann::json payload = nlohmann::json::object()) const {
    auto answer = m_backend->page("main")->call(std::move(command), std::move(payload)).wait(std::chrono::seconds(60));
    EXPECT_TRUE(answer) << "no answer";
    return answer.value_or(desktop::Answer{false, "no answer"});
  }
  // The same for a call that must succeed: the answer's value.
  nlohmann::json ok(const std::string& command, nlohmann::json payload = nlohmann::json::object()) const {
    auto answer = call(command, std::move(payload));
    EXPECT_TRUE(answer.ok) << command << ": " << answer.value;
    return answer.value;
  }

  // Waits until `ready` holds, checking every few milliseconds; false after `timeout`.
  static bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  TempDir m_dir;
  ScopedEnv m_home;
  ScopedEnv m_velmo_home;
  ScopedEnv m_xdg;
  ScopedEnv m_site;
  ScopedEnv m_telegram;
  std::shared_ptr<MemorySecretStore> m_store = std::make_shared<MemorySecretStore>();
  std::shared_ptr<CommandRegistry> m_commands;
  std::shared_ptr<desktop::headless::HeadlessBackend> m_backend;
  std::unique_ptr<desktop::headless::RunningApp> m_app;
  std::optional<std::string> m_start_error;
  bool m_stopped = false;
};

}  // namespace velmo::testing
