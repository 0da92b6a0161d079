/*
 * Builds the Russian text that tells the model where it works, by filling fmt templates with facts
 * gathered at call time. environment_note hands over to remote_environment_note, which falls back
 * to local_environment_note when the turn has no remote context, so one entry serves both kinds of
 * project. The local text takes its system and shell from this computer, the remote one its folder
 * and system from the turn's remote context. Both take the date from this computer's clock and
 * gain the same closing paragraph in plan mode.
 */
#include "agent/mod/environment_note.hpp"

#include "agent/mod/turn_context.hpp"
#include "agent/tools/remote_context.hpp"
#include "login_shell/login_shell.hpp"
#include "remote/remote_target.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string_view>

#include <sys/utsname.h>

namespace velmo {

namespace {

// Filled by position: folder, system, shell, date. The templates go through fmt::runtime, so a
// placeholder without an argument is not caught at compile time but throws when the note is made,
// and a literal brace must be doubled.
constexpr std::string_view kLocalNote =
    "Ты работаешь в приложении «Вельмо» на компьютере пользователя и можешь действовать на нём сам: Bash "
    "выполняет команды в терминале, Read, Glob и Grep читают и ищут файлы, Write и Edit создают и правят файлы, "
    "TodoWrite ведёт список шагов, AskUserQuestion задаёт пользователю вопрос с вариантами. Пользователь видит "
    "каждое действие; команды и правки он может сначала разрешить.\nРабочая папка: {}\nСистема: {}, оболочка "
    "{}\nСегодня: {} (UTC)\nДелай сам всё, что можно сделать инструментами, — не проси пользователя выполнить "
    "команду или открыть файл. Прежде чем править файл, прочитай его. Для задач из нескольких шагов веди "
    "TodoWrite. Отвечай на языке пользователя, коротко и по делу; итог работы пиши обычным текстом.";

// The first placeholder takes the whole filled kRemoteFolder text, the second the date.
constexpr std::string_view kRemoteNote =
    "Ты работаешь в приложении «Вельмо» и можешь действовать сам: Bash выполняет команды, Read, Glob и Grep "
    "читают и ищут файлы, Write и Edit создают и правят файлы, TodoWrite ведёт список шагов, AskUserQuestion задаёт "
    "пользователю вопрос с вариантами. Пользователь видит каждое действие; команды и правки он может сначала "
    "разрешить.\n{}\nСегодня: {} (UTC)\nДелай сам всё, что можно сделать инструментами, — не проси пользователя "
    "выполнить команду или открыть файл. Прежде чем править файл, прочитай его. Для задач из нескольких шагов веди "
    "TodoWrite. Отвечай на языке пользователя, коротко и по делу; итог работы пиши обычным текстом.";

// Filled by position: place in words, way of connecting, path, system.
constexpr std::string_view kRemoteFolder =
    "Рабочая папка — {} ({}): {}\nСистема: {}. Команды Bash выполняются там же (bash входа), Read, Write, Edit, "
    "Glob и Grep работают с её файлами; пути — от рабочей папки или абсолютные пути внутри. Браузер и WebFetch "
    "открывают страницы на компьютере пользователя, а не там.";

// Appended as it stands, not formatted, so braces here would be plain text. The leading line feed
// sets it apart from the note's last sentence.
constexpr std::string_view kPlanModeEnding =
    "\nСейчас режим плана: только изучай (Read, Glob, Grep) — ничего не меняй и не выполняй команды. Когда план "
    "готов, вызови ExitPlanMode с подробным планом (шаги, файлы): пользователь одобрит его, режим сменится, и ты "
    "сразу продолжишь работу.";

// The name users know the running system by.
std::string system_name() {
  utsname names{};
  if (::uname(&names) != 0) return "Linux";
  const std::string_view sysname = names.sysname;
  // uname gives the kernel's name, which on macOS is "Darwin"; other names, such as "Linux", pass
  // unchanged.
  if (sysname == "Darwin") return "macOS";
  return std::string(sysname);
}

std::string shell_name() {
  const std::string shell = user_shell();
  // "/bin/zsh" has its last slash at 4, so the name starts at 5: "zsh". An empty path or one
  // ending in a slash leaves nothing, and "sh" stands in.
  std::string name = shell.substr(shell.rfind('/') + 1);  // npos + 1 is 0: the whole text
  return name.empty() ? "sh" : name;
}

std::string today_utc() {
  // Rounding down to whole days drops the time in UTC, not in the user's zone: at 23:30 in UTC-5
  // the note already names the next day.
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

// Where the folder is ("на сервере host"), and how it is reached.
std::string remote_place_words(const RemoteTarget& target) {
  const std::string name = remote_target_text(target);
  switch (target.kind) {
    case RemoteKind::ssh: return fmt::format("на сервере {}", name);
    case RemoteKind::docker: return fmt::format("в контейнере Docker {}", name);
    case RemoteKind::wsl: return fmt::format("в WSL, дистрибутив {}", name);
  }
  // Reached only by a kind without a case above; the note then names the target without saying
  // what it is.
  return name;
}

std::string_view connection_words(RemoteKind kind) {
  switch (kind) {
    case RemoteKind::ssh: return "подключение по SSH";
    case RemoteKind::docker: return "docker exec";
    case RemoteKind::wsl: return "wsl.exe";
  }
  return "";
}

}  // namespace

std::string remote_environment_note(const TurnContext& context, PermissionMode mode) {
  if (!context.remote) return local_environment_note(context.project_folder, mode);
  const RemotePlace& place = context.remote->place.place;
  // The inner template is filled first and enters the outer one as an argument, so braces in a
  // path or system name are not parsed again.
  const std::string folder =
      fmt::format(fmt::runtime(kRemoteFolder), remote_place_words(place.target), connection_words(place.target.kind),
                  place.path, context.remote->check.system);
  std::string note = fmt::format(fmt::runtime(kRemoteNote), folder, today_utc());
  if (mode == PermissionMode::plan) note += kPlanModeEnding;
  return note;
}

std::string local_environment_note(const std::filesystem::path& project_folder, PermissionMode mode) {
  std::string note =
      fmt::format(fmt::runtime(kLocalNote), project_folder.string(), system_name(), shell_name(), today_utc());
  if (mode == PermissionMode::plan) note += kPlanModeEnding;
  return note;
}

std::string environment_note(const TurnContext& context, PermissionMode mode) {
  return remote_environment_note(context, mode);
}

}  // namespace velmo
