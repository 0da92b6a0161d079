// The classifier's rules by kind of program. Each source file lists the program names its rules
// answer for; the classifier joins the lists into one table.
#pragma once

#include "agent/guard/classifier.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::guard {

using ClassifierRule = std::optional<GuardFinding> (*)(const ProgramCall&);

struct ClassifierRow {
  std::string_view name;
  ClassifierRule rule;
};

// git and curl.
std::span<const ClassifierRow> git_curl_rule_rows();
// Remote connections, network clients and interpreters.
std::span<const ClassifierRow> network_rule_rows();
// Deleting, copying, writing, editing in place, archives, permissions.
std::span<const ClassifierRow> file_rule_rows();
// Package managers and developer tools.
std::span<const ClassifierRow> package_rule_rows();
// Containers, clusters, infrastructure, clouds and deployment.
std::span<const ClassifierRow> cloud_rule_rows();
// Database clients.
std::span<const ClassifierRow> database_rule_rows();
// Administrator rights, processes, services, keys, disks, users, network settings.
std::span<const ClassifierRow> system_rule_rows();
// Build and test tools that run the project's own code (make, pytest).
std::span<const ClassifierRow> build_tool_rule_rows();

// "запуск скриптов проекта ({})": a tool runs the project's code, which the guard does not read.
GuardFinding runs_project_scripts(std::string_view what);
// A package manager's subcommand that runs a script of the project (npm run build, npm test);
// none for the others.
std::optional<GuardFinding> package_script_finding(std::string_view name, std::string_view subcommand,
                                                   std::string_view action);
// python -m MODULE for a module that runs the project's tests (pytest, unittest); none otherwise.
std::optional<GuardFinding> python_module_finding_of_project(std::string_view python, std::string_view module);

// Whether a git setting "name=value" (or a bare name) makes git run a program or read settings
// that may: the settings that -c gives "запуск команды из настройки git ({})" for.
bool is_git_program_setting(std::string_view setting);

// The substrings in program text that betray deleting files, running commands or sending data.
std::optional<GuardFinding> check_script_text(std::string_view text);

// Each of the deleting and the sending that program text betrays, apart: check_script_text gives
// only the first of its kinds.
Findings script_text_findings(std::string_view text);

// The finding for the text of a script file whose first line names the interpreter `interpreter`
// (a base name such as "python3" or "node"); none for an interpreter the rules do not know.
std::optional<GuardFinding> interpreter_script_finding(std::string_view interpreter, std::string_view text);

// The command that an administrator wrapper (sudo, doas, su -c, pkexec, runas) runs, as one
// command line; none when the call runs no command.
std::optional<std::string> admin_wrapped_command(std::string_view name, std::span<const std::string> args);

// The files that sudo -e (--edit) and sudoedit open in an editor and write back as administrator.
std::vector<std::string> admin_edited_files(std::string_view name, std::span<const std::string> args);

} // namespace velmo::guard
