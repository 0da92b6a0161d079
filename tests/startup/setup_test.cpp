/*
 * Starts the program inside the test process through StartedProgram and compares what the start
 * left behind with what it found: state objects, files in the data directory and text on standard
 * error. The conditions are set up beforehand in StartOptions, where prepare fills the data
 * directory, prepare_home the home folder and stored_secrets the credential store. They have to be
 * in place before StartedProgram is constructed, because the constructor runs the start; the tests
 * that capture standard error wrap that one line. The Exit test goes further and checks what
 * stop() ends.
 */
#include "startup_fixture.hpp"

#include "agent/browser/browser.hpp"
#include "agent/mod/agent.hpp"
#include "agent/tools/bash_tool.hpp"
#include "agent/tools/tool_result.hpp"
#include "api/api.hpp"
#include "automations/automations.hpp"
#include "credentials/credentials.hpp"
#include "datadir/data_dir.hpp"
#include "downloads/downloads.hpp"
#include "llm/provider_http.hpp"
#include "localchats/chat_turns.hpp"
#include "localchats/local_chats.hpp"
#include "mcp/mcp_manager.hpp"
#include "memory/memory.hpp"
#include "model_chat/llm_runs.hpp"
#include "providers/providers.hpp"
#include "remote/ssh.hpp"
#include "session/session.hpp"
#include "settings/settings.hpp"
#include "shell/activity.hpp"
#include "shell/shell_state.hpp"
#include "storage/storage.hpp"
#include "support/process_group.hpp"
#include "telegram/telegram.hpp"
#include "terminal/terminals.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <typeindex>
#include <fmt/format.h>

namespace velmo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::StartedProgram;
using testing::StartOptions;
using testing::write_file;

// The mask keeps the nine permission bits, so a directory's 040700 comes back as 0700. When stat
// fails, the zeroed struct gives mode 0, and a caller's comparison with 0600 or 0700 then fails as
// well instead of reading leftover memory.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Opens the FIFO at `path` for writing once a reader has it open, and closes it again, which lets
// the reader past it (it reads an end); false when no reader came within a minute.
bool open_gate(const fs::path& path) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    // With O_NONBLOCK, opening a FIFO that has no reader fails at once with ENXIO. A blocking open
    // would sit here until a reader came, and the deadline below would not be looked at.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return ::close(fd) == 0;
    // ENXIO is the one error worth another try. Others, such as ENOENT for a missing FIFO, do not
    // go away by waiting and end the loop at once.
    if (errno != ENXIO || std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10)); // a FIFO tells no one when its reader comes
  }
}

// The names in `files` are relative to the data directory. The lambda holds its own copy of the
// map, since it runs later, when StartedProgram prepares the directory and the parameter is gone.
StartOptions with_files(std::map<std::string, std::string> files) {
  StartOptions options;
  options.prepare = [files](const fs::path& data_dir) {
    fs::create_directories(data_dir);
    for (const auto& [name, content] : files) write_file(data_dir / name, content);
  };
  return options;
}

// The whole list is compared, so a state object that is missing, added or swapped with its
// neighbour fails the test; a new one needs its line here at the place where the set-up registers
// it. The checks after it cover how the objects are wired to the data directory and to one
// another.
TEST(Setup, StateObjectsAreRegisteredInTheirOrder) {
  StartedProgram program;
  ASSERT_TRUE(program.started()) << *program.start_error();
  std::vector<std::type_index> expected{
      typeid(Api),      typeid(Downloads),
      typeid(ProviderHttp), typeid(LlmRuns),
      typeid(ChatTurns), typeid(Agent),
      typeid(Terminals),
      typeid(Settings), typeid(Session),
      typeid(Credentials), typeid(Shell),
      typeid(Providers), typeid(LocalChats),
      typeid(Memory),   typeid(Automations),
      typeid(Browser),  typeid(Ssh),
      typeid(McpManager), typeid(Telegram),
      typeid(Power),    typeid(VelmoHome),
      typeid(Pending),
  };
  EXPECT_EQ(program.app().registration_order(), expected);

  desktop::AppHandle app = program.app();
  EXPECT_EQ(app.state<VelmoHome>().data_dir, program.data_dir());
  EXPECT_TRUE(app.state<VelmoHome>().from_velmo_home);
  EXPECT_EQ(app.state<Settings>().file().path, program.data_dir() / "settings.json");
  EXPECT_EQ(app.state<Providers>().file.path, program.data_dir() / "providers.json");
  EXPECT_FALSE(app.state<Providers>().file.is_private);
  // Providers and Session must hold the very Credentials object that the app manages. With
  // separate ones, a change made through one would not be seen by the other.
  EXPECT_EQ(app.state<Providers>().credentials, app.shared_state<Credentials>());
  EXPECT_EQ(app.state<Session>().credentials, app.shared_state<Credentials>());
  EXPECT_EQ(app.state<LocalChats>().attachments_dir, program.data_dir() / "attachments");
  EXPECT_EQ(app.state<Memory>().data_dir, program.data_dir());
  EXPECT_EQ(app.state<Browser>().folder, program.data_dir() / "browser");
  // The start settles where the browser's folder will be but does not create it.
  EXPECT_FALSE(fs::exists(program.data_dir() / "browser"));
  EXPECT_EQ(app.state<McpManager>().version, app.config().version);
  EXPECT_EQ(app.state<Telegram>().file.path, program.data_dir() / "telegram.json");
  // A loopback address: requests built on it do not leave this machine.
  EXPECT_EQ(app.state<Telegram>().api_base, "http://127.0.0.1:9");
  EXPECT_EQ(app.state<Api>().site().host, "velmo.app");
  EXPECT_EQ(app.state<Ssh>().control_dir, std::optional(program.data_dir() / "ssh"));
  EXPECT_EQ(app.state<Ssh>().docker_program, "docker") << "the Docker client is looked for on first use";
  // The state object keeps the plain name "docker", while remote_programs() gives the program that
  // was looked up. The copy therefore gets docker_program() first, and the rest of it has to match
  // the state as it stands.
  Ssh published = app.state<Ssh>();
  published.docker_program = docker_program();
  EXPECT_EQ(remote_programs(), published);
}

// The remote programs need the login shell's PATH (to find Docker); a profile that takes its
// time must not hold up the start, only the first use of Docker. The profile here waits on a
// FIFO that the test opens only once the start has returned: a start that waited for it would
// have run into the capture's time limit, which kills the shell.
TEST(Setup, ASlowLoginProfileNeverHoldsUpTheStart) {
  // Bash is set as the login shell before the start because the profile written below is a
  // .bash_profile, which other shells do not read.
  testing::ScopedEnv shell("SHELL", "/bin/bash");
  fs::path home_dir;
  StartOptions options;
  options.prepare_home = [&](const fs::path& home) {
    // The home folder's path is known only inside this callback, so it is kept for the checks
    // after the start.
    home_dir = home;
    fs::create_directories(home / "tools");
    write_file(home / "tools" / "docker", "");
    ASSERT_EQ(::mkfifo((home / "gate").c_str(), 0600), 0);
    // The order of the three commands carries the test: cat blocks until the gate is opened and
    // closed, profile-done then shows that the shell got past it, and the export puts tools first
    // in PATH. Docker can be found in tools only by a capture that ran the profile to its end.
    write_file(home / ".bash_profile", "cat \"$HOME/gate\" >/dev/null\ntouch \"$HOME/profile-done\"\n"
                                       "export PATH=\"$HOME/tools:$PATH\"\n");
  };
  StartedProgram program(options);
  ASSERT_TRUE(program.started());
  const fs::path done = home_dir / "profile-done";
  // The start has returned while the profile still hangs in cat, so it cannot have waited for the
  // shell.
  EXPECT_FALSE(fs::exists(done));
  ASSERT_TRUE(open_gate(home_dir / "gate")) << "no login shell waits at the gate";

  // The first use waits for the capture that the start began.
  auto programs = remote_programs();
  ASSERT_TRUE(programs);
  EXPECT_EQ(programs->docker_program, (home_dir / "tools" / "docker").string());
  EXPECT_TRUE(fs::exists(done));
}

// The folder already exists with mode 0755, so 0700 cannot come from creating it: the start has to
// tighten a directory that it finds.
TEST(Setup, DataDirectoryEndsPrivate) {
  StartOptions options;
  options.prepare = [](const fs::path& data_dir) {
    fs::create_directories(data_dir);
    ::chmod(data_dir.c_str(), 0755);
  };
  StartedProgram program(options);
  ASSERT_TRUE(program.started());
  EXPECT_EQ(mode_of(program.data_dir()), 0700u);
}

// A plain file occupies the data directory's own path, so no directory can be made there. This
// failure is not fatal: the start goes on, and a line on standard error names the path.
TEST(Setup, ADataDirectoryThatCannotBeMadeIsReportedAndTheProgramStarts) {
  StartOptions options;
  options.prepare = [](const fs::path& data_dir) { write_file(data_dir, "a file in the folder's place"); };
  ::testing::internal::CaptureStderr();
  StartedProgram program(options);
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(program.started());
  EXPECT_NE(errors.find("папка данных " + program.data_dir().string() + ": "), std::string::npos) << errors;
}

// The two lengths lie on either side of the limit. With 19 bytes both token and user stay empty,
// although the stored user is well formed; with 20 both are taken over.
TEST(Setup, StoredLoginStartsTheSessionWhenItsTokenHas20Bytes) {
  for (std::size_t length : {19u, 20u}) {
    Secrets secrets;
    secrets.velmo = VelmoLogin{std::string(length, 't'), nlohmann::json{{"name", "Аня"}}};
    StartOptions options;
    options.stored_secrets = secrets_to_json(secrets);
    StartedProgram program(options);
    ASSERT_TRUE(program.started());
    Session& session = program.app().state<Session>();
    if (length < 20) {
      EXPECT_EQ(*session.token.lock(), std::nullopt);
      EXPECT_EQ(*session.user.lock(), std::nullopt);
    } else {
      EXPECT_EQ(*session.token.lock(), std::string(20, 't'));
      EXPECT_EQ(*session.user.lock(), (nlohmann::json{{"name", "Аня"}}));
    }
    EXPECT_EQ(program.store().item(), secrets_to_json(secrets)) << "the stored login is left as it is";
  }
}

TEST(Setup, AutomationsAtStart) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // "<folder>": a folder in the file's place
    std::string on_disk;                 // after the start; "<folder>": still the folder
    bool write_stopped;
    bool set_aside;
  };
  // Content that was read but is no usable list is moved aside and replaced by a fresh "[]\n", as
  // with "{}", which is valid JSON of the wrong shape. A folder cannot be read as a file at all:
  // it stays where it is, nothing is set aside, and load_error records the failure. The deeply
  // nested case is a complete task apart from its unknown member, so the depth of 20,000 alone
  // gets it refused.
  std::vector<Case> cases{
      {"missing", std::nullopt, "[]\n", false, false},
      {"empty list", "[]", "[]\n", false, false},
      {"an object", "{}", "[]\n", false, true},
      {"a folder", "<folder>", "<folder>", true, false},
      {"a task with a member nested too deep",
       R"([{"id":"a","title":"t","prompt":"p","providerId":"p","model":"m","mode":"default",)"
       R"("schedule":{"kind":"hourly","minute":0},"enabled":true,"later":)" +
           std::string(20'000, '[') + std::string(20'000, ']') + "}]",
       "[]\n", false, true},
  };
  for (const Case& c : cases) {
    StartOptions options;
    options.prepare = [&](const fs::path& data_dir) {
      fs::create_directories(data_dir);
      // An empty optional compares unequal to the text, so the "missing" case passes both branches
      // and leaves no file behind.
      if (c.content == "<folder>") {
        fs::create_directories(data_dir / "automations.json");
      } else if (c.content) {
        write_file(data_dir / "automations.json", *c.content);
      }
    };
    ::testing::internal::CaptureStderr();
    StartedProgram program(options);
    std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(program.started()) << c.name;
    fs::path file = program.data_dir() / "automations.json";
    if (c.on_disk == "<folder>") {
      EXPECT_TRUE(fs::is_directory(file)) << c.name;
    } else {
      EXPECT_EQ(read_file(file), c.on_disk) << c.name;
      EXPECT_EQ(mode_of(file), 0600u) << c.name;
    }
    auto store = program.app().state<Automations>().store.lock();
    EXPECT_TRUE(store->tasks.empty()) << c.name;
    EXPECT_EQ(store->load_error.has_value(), c.write_stopped) << c.name;
    EXPECT_EQ(errors.find("автоматизации: не удалось прочитать automations.json: ") != std::string::npos,
              c.write_stopped)
        << c.name << ": " << errors;
    bool aside = false;
    // What follows "corrupt-" in the name is not fixed here, so the directory is searched for the
    // prefix.
    for (const auto& entry : fs::directory_iterator(program.data_dir()))
      aside |= entry.path().filename().string().starts_with("automations.json.corrupt-");
    EXPECT_EQ(aside, c.set_aside) << c.name;
  }
}

// A run still marked "running" in the file belongs to a program that is gone. The start turns it
// into an error, works out the duration from the run's `at`, and writes the result back to the
// file.
TEST(Setup, ARunLeftRunningIsClosedWithItsDuration) {
  std::int64_t at = static_cast<std::int64_t>(unix_now()) - 60;
  std::string task = fmt::format(
      R"([{{"id":"a","title":"t","prompt":"p","providerId":"p","model":"m","mode":"default",)"
      R"("schedule":{{"kind":"hourly","minute":0}},"enabled":true,"runs":[{{"at":{},"chatId":"c","status":"running"}}]}}])",
      at);
  StartedProgram program(with_files({{"automations.json", task}}));
  ASSERT_TRUE(program.started());
  // Read after the start, this gives the upper bound. With `at` 1000 and a start finished by 1062,
  // the duration must lie between 60000 and 62000 milliseconds.
  const auto started_by = static_cast<std::int64_t>(unix_now());
  auto stored = parse_automations(read_file(program.data_dir() / "automations.json"));
  ASSERT_TRUE(stored) << stored.error();
  const AutomationRun& run = (*stored)[0].runs[0];
  EXPECT_EQ(run.status, AutomationRunStatus::error);
  EXPECT_EQ(run.error, "приложение закрылось до завершения запуска");
  ASSERT_TRUE(run.durationMs);
  EXPECT_GE(*run.durationMs, 60000u);
  EXPECT_LE(*run.durationMs, static_cast<std::uint64_t>(started_by - at) * 1000); // whole seconds until the start
  // The file and the list in memory must agree; closing the run in just one of them would fail
  // here.
  EXPECT_EQ(program.app().state<Automations>().store.lock()->tasks, *stored);
}

TEST(Setup, TelegramSettingsAtStart) {
  struct Case {
    std::string name;
    std::string content;
    bool enabled;
    bool set_aside;
  };
  // An unknown member is ignored, while one member of the wrong type discards the whole file:
  // "ownerId":"1" leaves the bridge disabled although enabled was true. The array form gives the
  // members by position, true for enabled and 1 for ownerId. An ignored member still counts for
  // depth, so 20,000 levels under "later" refuse the file.
  std::vector<Case> cases{
      {"unknown member", R"({"enabled":true,"ownerId":1,"later":[1]})", true, false},
      {"wrong types", R"({"enabled":true,"ownerId":"1"})", false, true},
      {"array form", R"([true,1])", true, false},
      {"not JSON", R"({"enabled":tru)", false, true},
      {"nested too deep", R"({"enabled":true,"later":)" + std::string(20'000, '[') + std::string(20'000, ']') + "}",
       false, true},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    StartedProgram program(with_files({{"telegram.json", c.content}}));
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(program.started()) << c.name;
    auto telegram = program.app().shared_state<Telegram>();
    EXPECT_EQ(telegram->bridge.lock()->config.enabled, c.enabled) << c.name;
    fs::path file = program.data_dir() / "telegram.json";
    // Unlike automations.json, a telegram.json that was set aside is not replaced by a fresh file.
    EXPECT_EQ(fs::exists(file), !c.set_aside) << c.name;
    bool aside = false;
    for (const auto& entry : fs::directory_iterator(program.data_dir())) {
      if (!entry.path().filename().string().starts_with("telegram.json.broken-")) continue;
      aside = true;
      // The file set aside keeps the original content byte for byte, so nothing the user wrote is
      // lost.
      EXPECT_EQ(read_file(entry.path()), c.content) << c.name;
    }
    EXPECT_EQ(aside, c.set_aside) << c.name;
  }
}

// A command the agent left running in the background goes with the program.
TEST(Exit, StopsTheAgentsBackgroundCommands) {
  StartedProgram program;
  ASSERT_TRUE(program.started());
  const fs::path project = program.data_dir() / "project";
  fs::create_directories(project);
  // running_tasks is the list held by the program's own Agent, which ties the command to this
  // program's exit. reply_tasks belongs to the test and is where task_output_call finds the
  // command again.
  tools::ShellToolContext context{.project = project,
                                  .reply_tasks = std::make_shared<BackgroundTasks>(),
                                  .running_tasks = program.app().state<Agent>().background_tasks()};
  // The shell prints its own process id, which serves below as the id of its process group. The
  // sleep of 1000 seconds outlasts the waits of 10 and 30 seconds, so the group cannot end by
  // itself in time to pass the test.
  tools::ToolOutput started =
      tools::bash_tool_call({{"command", "echo $$; sleep 1000"}, {"run_in_background", true}}, context, {});
  ASSERT_FALSE(started.is_error) << started.text;
  tools::ToolOutput pid = tools::task_output_call(
      {{"task_id", started.meta["background"]}, {"wait_seconds", 10}}, *context.reply_tasks, {});
  const pid_t group = std::stoi(pid.meta["output"].get<std::string>());
  // The group must be seen alive before stop(); otherwise its absence afterwards would prove
  // nothing.
  EXPECT_FALSE(velmo::testing::live_group_members(group).empty());
  program.stop();
  EXPECT_TRUE(velmo::testing::wait_group_gone(group, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace velmo
