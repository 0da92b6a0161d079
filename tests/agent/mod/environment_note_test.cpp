// The note on where the agent works: the folder, the real system and shell, today's date, and
// the plan mode's ending.
#include "agent/mod/environment_note.hpp"

#include "agent/mod/turn_context.hpp"
#include "agent/tools/remote_context.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>

namespace environment_note_test {
namespace {

using namespace velmo;

// Builds notes with local_environment_note and environment_note and compares them with literal
// text, so a change of wording in the note has to be made here too. The first test passes the
// folder and mode directly, the second runs a local TurnContext through five permission modes, and
// the third adds a RemoteContext for three kinds of place. kPlanEnding and today_line hold the
// parts that more than one test expects.
constexpr std::string_view kPlanEnding =
    "\nСейчас режим плана: только изучай (Read, Glob, Grep) — ничего не меняй и не выполняй команды. Когда план "
    "готов, вызови ExitPlanMode с подробным планом (шаги, файлы): пользователь одобрит его, режим сменится, и ты "
    "сразу продолжишь работу.";

// Floors the system clock to whole days, which gives the UTC date, and pads month 3 and day 5 to
// 03-05. The newlines at both ends are part of the match, so the date must fill a line of its own.
std::string today_line() {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  return fmt::format("\nСегодня: {:04}-{:02}-{:02} (UTC)\n", static_cast<int>(day.year()),
                     static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
}

TEST(EnvironmentNote, NamesFolderSystemShellAndDate) {
  velmo::testing::ScopedEnv shell("SHELL", "/bin/bash");
  // Taken before and after the note is built: if midnight UTC falls in between, the note may hold
  // either day, and the check accepts both.
  const std::string before = today_line();
  const std::string note = local_environment_note("/home/u/проект", PermissionMode::default_mode);
  const std::string after = today_line();

  EXPECT_TRUE(note.starts_with("Ты работаешь в приложении «Вельмо» на компьютере пользователя")) << note;
  EXPECT_NE(note.find("\nРабочая папка: /home/u/проект\nСистема: Linux, оболочка bash\nСегодня: "), std::string::npos)
      << note;
  EXPECT_TRUE(note.find(before) != std::string::npos || note.find(after) != std::string::npos) << note;
  EXPECT_TRUE(note.ends_with("итог работы пиши обычным текстом.")) << note;
}

TEST(EnvironmentNote, PlanModeEndsWithItsRule) {
  TurnContext context;
  context.project_folder = "/srv/work";
  for (const PermissionMode mode : {PermissionMode::default_mode, PermissionMode::accept_edits,
                                    PermissionMode::bypass, PermissionMode::guarded, PermissionMode::plan}) {
    const std::string note = environment_note(context, mode);
    EXPECT_NE(note.find("\nРабочая папка: /srv/work\n"), std::string::npos);
    // Comparing two booleans demands the ending in plan mode and forbids it in the other four.
    EXPECT_EQ(note.ends_with(kPlanEnding), mode == PermissionMode::plan) << wire_name(mode);
    EXPECT_EQ(note.find("режим плана") != std::string::npos, mode == PermissionMode::plan) << wire_name(mode);
  }
}

TEST(EnvironmentNote, ARemoteProjectNamesItsPlaceConnectionFolderAndSystem) {
  struct Case {
    RemoteTarget target;
    std::string line;
  };
  const std::vector<Case> cases{
      {{.name = "dev.example", .user = "me", .port = 2222},
       "\nРабочая папка — на сервере me@dev.example:2222 (подключение по SSH): /srv/app\nСистема: Linux 6.1. "},
      {{.name = "web", .kind = RemoteKind::docker},
       "\nРабочая папка — в контейнере Docker web (docker exec): /srv/app\n"},
      {{.name = "Ubuntu", .kind = RemoteKind::wsl},
       "\nРабочая папка — в WSL, дистрибутив Ubuntu (wsl.exe): /srv/app\n"},
  };
  for (const Case& c : cases) {
    TurnContext context;
    // Differs from the remote path, so the search for it below shows that the local folder stays
    // out of the note.
    context.project_folder = "/home/local";
    tools::RemoteContext remote;
    remote.place.place = {.target = c.target, .path = "/srv/app"};
    remote.check.system = "Linux 6.1";
    context.remote = std::make_shared<tools::RemoteContext>(std::move(remote));
    const std::string note = environment_note(context, PermissionMode::plan);
    EXPECT_TRUE(note.starts_with("Ты работаешь в приложении «Вельмо» и можешь действовать сам: ")) << note;
    EXPECT_NE(note.find(c.line), std::string::npos) << note;
    EXPECT_NE(note.find("а не там." + today_line()), std::string::npos) << note;
    EXPECT_EQ(note.find("/home/local"), std::string::npos) << note;
    EXPECT_TRUE(note.ends_with(kPlanEnding)) << note;
  }
}

}  // namespace
}  // namespace environment_note_test
