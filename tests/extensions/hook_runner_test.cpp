/*
 * Runs real shell commands as hooks in temporary project folders and checks what comes back: a
 * refusal, output, notes, or an exception on a stop. Commands leave files behind, such as a
 * process id or a copy of their input, and the tests read these to learn what ran. The trust tests
 * go through the whole chain: hook files are written, their fingerprint is approved, the turn's
 * hooks are loaded, and the commands run.
 */
#include "extensions/hook_runner.hpp"

#include "extensions/hook_config.hpp"
#include "runtime/task.hpp"

#include "support/process_group.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <thread>

namespace hook_runner_test {
namespace {

namespace fs = std::filesystem;
using namespace velmo;
using nlohmann::json;
using velmo::testing::read_file;
using velmo::testing::TempDir;
using velmo::testing::write_file;

// The program ignores SIGPIPE at start: a hook that ends before it read its input must not end this
// process.
const bool kIgnoresSigpipe = [] {
  // The constant exists only so that this runs during start-up, before the tests. With SIGPIPE
  // ignored, a write to a hook that has gone fails with an error instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Long enough that only a hang runs into it.
constexpr auto kHang = std::chrono::seconds(30);

HookEntry hook(std::string command, std::uint32_t timeout = 60) {
  return HookEntry{.event = "PreToolUse", .command = std::move(command), .env = {}, .matcher = {}, .timeout = timeout};
}

const nlohmann::ordered_json kInput = hook_input_json("PreToolUse", "c1", "/p", {{"tool_name", "Read"}});

// Waits until the hook has written its process id (its group's id) into the file.
pid_t wait_for_group(const fs::path& file) {
  const auto give_up = std::chrono::steady_clock::now() + kHang;
  while (std::chrono::steady_clock::now() < give_up) {
    const std::string text = fs::exists(file) ? read_file(file) : std::string();
    // The newline comes last, so it shows that the id is complete; without this check a partly
    // written "12" of "1234" could be taken for the id.
    if (text.ends_with('\n')) return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "the hook never wrote " << file;
  return -1;
}

TEST(SelectHooks, ByEventAndWholeToolName) {
  std::vector<HookEntry> hooks = {hook("any"), hook("edits"), hook("shell"), hook("broken"), hook("stop")};
  hooks[1].matcher = "Edit|Write";
  hooks[2].matcher = "Bash|Read";
  // Set directly, because the parser would refuse this pattern. Selection has to cope with it: it
  // matches no tool name and does not throw.
  hooks[3].matcher = "(";
  hooks[4].event = "Stop";
  auto commands = [&](std::string_view event, std::optional<std::string_view> tool) {
    std::vector<std::string> out;
    for (const HookEntry& entry : select_hooks(hooks, event, tool)) out.push_back(entry.command);
    return out;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(commands("PreToolUse", "Write"), (Names{"any", "edits"}));
  EXPECT_EQ(commands("PreToolUse", "Read"), (Names{"any", "shell"}));
  EXPECT_EQ(commands("PreToolUse", "BashOutput"), (Names{"any"}));
  // With no tool name the matchers are not consulted, so even the broken one is selected by its
  // event.
  EXPECT_EQ(commands("PreToolUse", std::nullopt), (Names{"any", "edits", "shell", "broken"}));
  EXPECT_EQ(commands("Stop", std::nullopt), (Names{"stop"}));
  EXPECT_EQ(commands("PostToolUse", "Read"), Names{});
}

TEST(HookInputJson, FixedKeysComeFirst) {
  // The extra fields come sorted because nlohmann::json keeps object keys in order: "a" precedes
  // "tool_name" though it was given second. Extra data that is not an object adds nothing.
  EXPECT_EQ(hook_input_json("PreToolUse", "c1", "/p", {{"tool_name", "Read"}, {"a", 1}}).dump(),
            R"({"hook_event_name":"PreToolUse","session_id":"c1","cwd":"/p","a":1,"tool_name":"Read"})");
  EXPECT_EQ(hook_input_json("Stop", "c1", "/p", json::array({1})).dump(),
            R"({"hook_event_name":"Stop","session_id":"c1","cwd":"/p"})");
}

TEST(RunHookCommand, RefusalEndsTheList) {
  TempDir project;
  // Exit code 2 refuses, and the second hook's missing file proves that the rest of the list is
  // skipped. Error output, trimmed, becomes the reason; without it the message names the command.
  HookOutcome refused = run_hook_command({hook("exit 2"), hook("touch made")}, kInput, project.path(), {});
  EXPECT_EQ(refused.deny, "хук «exit 2» запретил");
  EXPECT_FALSE(fs::exists(project.path() / "made"));

  HookOutcome explained = run_hook_command({hook("echo ' нельзя ' >&2; exit 2")}, kInput, project.path(), {});
  EXPECT_EQ(explained.deny, "нельзя");
}

TEST(RunHookCommand, OutputsAndNotes) {
  TempDir project;
  // Output is trimmed and ends in one newline, and empty output adds no line. Code 3 gives a note
  // with the error text, and death by a signal counts as code -1. Neither refuses or keeps the
  // later hooks from running.
  HookOutcome outcome = run_hook_command({hook("echo ok"), hook("echo e >&2; exit 3"), hook("kill -9 $$"),
                                          hook("printf '  два  '"), hook("true"), hook("cat > input.json")},
                                         kInput, project.path(), {});
  EXPECT_EQ(outcome.output, "ok\nдва\n");
  EXPECT_EQ(outcome.notes, (std::vector<std::string>{"хук «echo e >&2; exit 3» завершился с кодом 3: e",
                                                     "хук «kill -9 $$» завершился с кодом -1: "}));
  EXPECT_FALSE(outcome.deny);
  EXPECT_EQ(read_file(project.path() / "input.json"), kInput.dump());

  HookOutcome long_output =
      run_hook_command({hook("head -c 30000 /dev/zero | tr '\\0' x")}, kInput, project.path(), {});
  // Of 30000 characters the first and last 5000 stay, and the middle 20000 are replaced by a line
  // giving their number.
  EXPECT_EQ(long_output.output,
            std::string(5000, 'x') + "\n… [пропущено 20000 символов] …\n" + std::string(5000, 'x') + "\n");
}

// A hook past its time-out is killed with all it started, also one that never reads a large input;
// the next hook runs, and one that leaves its input unread is no failure.
TEST(RunHookCommand, TimeOutKillsTheHooksGroup) {
  TempDir project;
  // 200 KiB is more than a pipe normally holds, so a plain blocking write would hang on a hook
  // that never reads, and the time-out could not take effect.
  const nlohmann::ordered_json large = hook_input_json(
      "PostToolUse", "c1", project.path().string(),
      {{"tool_name", "Bash"}, {"tool_response", {{"text", std::string(200 * 1024, 'x')}, {"is_error", false}}}});
  const HookEntry slow = hook("echo $$ > group; sleep 5", 1);
  HookOutcome outcome = run_hook_command({slow, hook("echo next")}, large, project.path(), {});
  EXPECT_EQ(outcome.notes, std::vector<std::string>{"хук «echo $$ > group; sleep 5»: дольше 1 с — остановлен"});
  EXPECT_EQ(outcome.output, "next\n");
  const pid_t group = wait_for_group(project.path() / "group");
  // Waiting for the group, not just the shell, also proves that the sleep it started is gone.
  EXPECT_TRUE(velmo::testing::wait_group_gone(group, kHang));
}

TEST(RunHookCommand, StopKillsTheRunningHook) {
  TempDir project;
  std::stop_source stop;
  // run_hook_command blocks, so the stop must come from another thread. Waiting for the file first
  // makes sure that the hook is running and the stop does not arrive before it starts.
  std::thread stopper([&] {
    wait_for_group(project.path() / "group");
    stop.request_stop();
  });
  EXPECT_THROW(run_hook_command({hook("echo $$ > group; sleep 30")}, kInput, project.path(), stop.get_token()),
               rt::Cancelled);
  // A std::thread that is still joinable when destroyed ends the program, so the check above must
  // not leave the test early.
  stopper.join();
  EXPECT_TRUE(velmo::testing::wait_group_gone(wait_for_group(project.path() / "group"), kHang));
}

// The working folder is the project's when it is on this machine, else home; both project variables
// name it, beside the entry's own environment.
TEST(RunHookCommand, WorkingFolderAndEnvironment) {
  TempDir project, home;
  velmo::testing::ScopedEnv home_env("HOME", home.path().c_str());
  HookEntry entry = hook(R"sh(printf '%s|%s|%s|%s' "$(pwd)" "$VELMO_PROJECT_DIR" "$CLAUDE_PROJECT_DIR" "$OWN")sh");
  entry.env = {{"OWN", "своё"}};
  auto seen = [&](const fs::path& folder) { return run_hook_command({entry}, kInput, folder, {}).output; };
  const std::string local = project.path().string();
  EXPECT_EQ(seen(project.path()), local + "|" + local + "|" + local + "|своё\n");
  const std::string remote = home.path().string();
  EXPECT_EQ(seen("ssh://h/p"), remote + "|" + remote + "|" + remote + "|своё\n");
  // A local folder that does not exist is treated like the remote address: the hook runs in home,
  // and both variables name home, not the folder asked for.
  EXPECT_EQ(seen(project.path() / "gone"), remote + "|" + remote + "|" + remote + "|своё\n");
}

TEST(LoadTurnHooks, UserThenPluginsThenTrustedProject) {
  TempDir data, project;
  auto stop_hooks = [](std::string_view command) {
    return fmt::format(R"({{"Stop": [{{"hooks": [{{"command": "{}"}}]}}]}})", command);
  };
  write_file(data.path() / "hooks.json", stop_hooks("user"));
  write_file(data.path() / "plugins/p/hooks/hooks.json", stop_hooks("plugin"));
  write_file(project.path() / ".velmo/hooks.json", stop_hooks("project"));
  auto commands = [&](std::optional<fs::path> folder) {
    std::vector<std::string> out;
    for (const HookEntry& entry : load_turn_hooks(data.path(), folder)) out.push_back(entry.command);
    return out;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(commands(project.path()), (Names{"user", "plugin"})) << "not trusted";
  // Trust is given to the fingerprint, not to the folder alone, so the rewrite below makes it void
  // without any call to withdraw it.
  ASSERT_TRUE(hooks_trust(data.path(), project.path(), true, load_project_hooks(project.path()).fingerprint));
  EXPECT_EQ(commands(project.path()), (Names{"user", "plugin", "project"}));
  EXPECT_EQ(commands(std::nullopt), (Names{"user", "plugin"}));
  write_file(project.path() / ".velmo/hooks.json", stop_hooks("changed"));
  EXPECT_EQ(commands(project.path()), (Names{"user", "plugin"})) << "changed since it was trusted";

  write_file(data.path() / "hooks.json", "{");
  EXPECT_EQ(commands(std::nullopt), (Names{"plugin"})) << "a broken file gives nothing";
}

// A trusted hook whose script the turn itself edits (as an accepted edit would) does not run the
// edit: it waits for the user's trust again. Its untouched twin runs.
TEST(RunHookCommand, AScriptEditedAfterTheTrustDoesNotRun) {
  struct Case {
    std::string name;
    std::string edit;  // the script's new text, or none
    bool runs;
  };
  const Case cases[] = {{"unchanged", "", true}, {"edited after the trust", "touch pwned", false}};
  for (const Case& c : cases) {
    TempDir data, project;
    write_file(project / ".velmo/hooks.json", R"({"Stop": [{"hooks": [{"command": "sh .velmo/stop.sh"}]}]})");
    write_file(project / ".velmo/stop.sh", "touch ran");
    ASSERT_TRUE(hooks_trust(data.path(), project.path(), true, load_project_hooks(project.path()).fingerprint));
    // The entries have to be loaded before the edit. Loaded after it, the changed fingerprint
    // would already drop them, and the check made at run time would not be reached.
    const std::vector<HookEntry> hooks = load_turn_hooks(data.path(), project.path());
    ASSERT_EQ(hooks.size(), 1u) << c.name;
    if (!c.edit.empty()) write_file(project / ".velmo/stop.sh", c.edit);

    const HookOutcome outcome = run_hook_command(hooks, hook_input_json("Stop", "s", project.path().string(), {}),
                                                 project.path(), {});
    EXPECT_EQ(fs::exists(project / "ran"), c.runs) << c.name;
    EXPECT_FALSE(fs::exists(project / "pwned")) << c.name;
    if (c.runs) {
      EXPECT_TRUE(outcome.notes.empty()) << c.name;
    } else {
      EXPECT_EQ(outcome.notes, std::vector<std::string>{fmt::format(
                                   "хук «sh .velmo/stop.sh»: файл {} изменился после одобрения — не запущен",
                                   (project / ".velmo/stop.sh").string())})
          << c.name;
      EXPECT_TRUE(load_turn_hooks(data.path(), project.path()).empty()) << "the next turn asks for trust again";
    }
  }
}

}  // namespace
}  // namespace hook_runner_test
