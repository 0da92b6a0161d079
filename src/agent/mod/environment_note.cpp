#include "agent/mod/environment_note.hpp"

#include "agent/mod/turn_context.hpp"
#include "login_shell/login_shell.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string_view>

#include <sys/utsname.h>

namespace velmo {

namespace {

constexpr std::string_view kLocalNote =
    "Ты работаешь в приложении «Вельмо» на компьютере пользователя и можешь действовать на нём сам: Bash "
    "выполняет команды в терминале, Read, Glob и Grep читают и ищут файлы, Write и Edit создают и правят файлы, "
    "TodoWrite ведёт список шагов, AskUserQuestion задаёт пользователю вопрос с вариантами. Пользователь видит "
    "каждое действие; команды и правки он может сначала разрешить.\nРабочая папка: {}\nСистема: {}, оболочка "
    "{}\nСегодня: {} (UTC)\nДелай сам всё, что можно сделать инструментами, — не проси пользователя выполнить "
    "команду или открыть файл. Прежде чем править файл, прочитай его. Для задач из нескольких шагов веди "
    "TodoWrite. Отвечай на языке пользователя, коротко и по делу; итог работы пиши обычным текстом.";

constexpr std::string_view kPlanModeEnding =
    "\nСейчас режим плана: только изучай (Read, Glob, Grep) — ничего не меняй и не выполняй команды. Когда план "
    "готов, вызови ExitPlanMode с подробным планом (шаги, файлы): пользователь одобрит его, режим сменится, и ты "
    "сразу продолжишь работу.";

// The name users know the running system by.
std::string system_name() {
  utsname names{};
  if (::uname(&names) != 0) return "Linux";
  const std::string_view sysname = names.sysname;
  if (sysname == "Darwin") return "macOS";
  return std::string(sysname);
}

std::string shell_name() {
  const std::string shell = user_shell();
  std::string name = shell.substr(shell.rfind('/') + 1);  // npos + 1 is 0: the whole text
  return name.empty() ? "sh" : name;
}

std::string today_utc() {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

}  // namespace

std::string local_environment_note(const std::filesystem::path& project_folder, PermissionMode mode) {
  std::string note =
      fmt::format(fmt::runtime(kLocalNote), project_folder.string(), system_name(), shell_name(), today_utc());
  if (mode == PermissionMode::plan) note += kPlanModeEnding;
  return note;
}

std::string environment_note(const TurnContext& context, PermissionMode mode) {
  return local_environment_note(context.project_folder, mode);
}

}  // namespace velmo
