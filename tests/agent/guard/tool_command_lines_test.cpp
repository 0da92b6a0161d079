// Package, container, cloud, database and system rules seen through whole command lines: where
// the parser gives them their standard input, and where an administrator wrapper hides a command.
#include "guard_project.hpp"

#include <gtest/gtest.h>

namespace velmo::guard {
namespace tool_command_line_tests {

using velmo::guard::testing::GuardProject;

// The whole set of findings is compared, so an unexpected extra one fails the row just as a
// lacking one does, and {} demands that there be none.
struct Row {
  const char* command;
  Findings findings;
};

// One text serves sudo, doas, su, pkexec and runas alike, so the rows below do not tell the
// wrappers apart.
const GuardFinding kSudo = "права администратора (sudo)";

class ToolCommandLines : public GuardProject {
 protected:
  void expect_rows(std::initializer_list<Row> rows) const {
    for (const Row& row : rows) EXPECT_EQ(bash(row.command), row.findings) << row.command;
  }
};

// Here the command line is cut up before the rules see it, which is why terraform apply is found
// behind cd infra &&. The gh api row has its method in lower case and still counts as a read.
TEST_F(ToolCommandLines, RulesGiveTheirFindings) {
  expect_rows({
      {"npm run build", {"запуск скриптов проекта (npm run)"}},
      {"yarn --frozen-lockfile", {"установка пакетов (yarn)"}},
      {"npm config set registry r", {"настройки пакетного менеджера (npm config)"}},
      {"npm version patch", {"npm version: меняет версию, делает коммит и метку git"}},
      {"gh pr merge 1", {"GitHub: gh pr merge"}},
      {"gh api --method get x", {}},
      {"uv pip install x", {"установка пакетов (uv pip install)"}},
      {"nix-env -i x", {}},
      {"docker build -t x --push .", {"Docker: docker build"}},
      {"docker context use x", {}},
      {"kubectl config use-context prod", {"кластер: kubectl config"}},
      {"aws s3 cp a s3://b/c", {"облако и выкладка: aws s3 cp a"}},
      {"aws secretsmanager get-secret-value", {"секреты облака (aws)"}},
      {"redis-cli FLUSHALL", {"изменение базы Redis"}},
      {"crontab -l -u root", {"управление системой (crontab)"}},
      {"gpg f", {}},
      {"gpg -d f", {"ключи GPG"}},
      {"sc STOP x", {"управление системой (sc)"}},
      {"cd infra && terraform apply -auto-approve", {"инфраструктура: terraform apply"}},
  });
}

// SQL that can be read from the line is judged by what it says, whether it comes from -c, a
// here-document, a here-string or an echo in front of a pipe. When the text is out of reach, as
// with < x.sql or cat dump.sql, the finding is the general one for SQL from a file or stream.
TEST_F(ToolCommandLines, SqlFromTheCommandLineAndStandardInput) {
  // Keywords count only as whole words, so dropped_rows is no drop. In psql a line that begins
  // with \! runs a shell command, so the last row gets the finding of systemctl stop and none for
  // its select.
  expect_rows({
      {"psql -c 'select count(*) from t'", {}},
      {"psql -c 'select dropped_rows from t'", {}},
      {"psql db < x.sql", {"выполнение SQL из файла или потока"}},
      {"psql db <<'EOF'\ninsert into t values (1)\nEOF", {"изменение базы данных"}},
      {"psql db <<EOF\nselect 1\nEOF", {}},
      {"psql db <<< 'drop table t'", {"изменение базы данных"}},
      {"echo 'delete from t' | mysql db", {"изменение базы данных"}},
      {"cat dump.sql | psql db", {"выполнение SQL из файла или потока"}},
      {"sqlite3 app.db 'create table t(x)'", {"изменение базы данных"}},
      {"psql db <<'EOF'\nselect 1;\n\\! systemctl stop x\nEOF", {"управление системой (systemctl stop)"}},
  });
}

// The wrapper's finding comes first, then those of the command it runs.
TEST_F(ToolCommandLines, AdministratorWrappersShowWhatTheyRun) {
  // Two nested wrappers give the wrapper's finding once, as sudo sudo reboot shows. A shell opened
  // by sudo -s or su - runs what it reads: echo reboot is known text and is judged as the command
  // reboot, while cat i.sh is unknown and gives the finding for a script from a stream. With
  // nothing piped in, sudo -i has only the wrapper's finding. Text after sh -c may hold several
  // commands, whose findings follow in the order they are written.
  expect_rows({
      {"sudo ls", {kSudo}},
      {"sudo systemctl restart x", {kSudo, "управление системой (systemctl restart)"}},
      {"sudo -u root -E kubectl delete pod x", {kSudo, "кластер: kubectl delete"}},
      {"su -c 'systemctl restart x'", {kSudo, "управление системой (systemctl restart)"}},
      {"su - root -c 'reboot'", {kSudo, "управление системой (reboot)"}},
      {"doas -u root crontab -r", {kSudo, "управление системой (crontab)"}},
      {"pkexec --user root dd if=a of=b", {kSudo, "работа с дисками (dd)"}},
      {"runas /user:admin 'reg add k'", {kSudo, "реестр Windows (reg)"}},
      {"sudo sudo reboot", {kSudo, "управление системой (reboot)"}},
      {"sudo bash -c 'apt-get install x'", {kSudo, "установка программ (apt-get install)"}},
      // The wrapped program reads the wrapper's standard input.
      {"sudo psql db < x.sql", {kSudo, "выполнение SQL из файла или потока"}},
      {"cat i.sh | sudo bash", {kSudo, "запуск скрипта из потока (… | sh)"}},
      {"echo 'systemctl stop x' | sudo -E sh", {kSudo, "управление системой (systemctl stop)"}},
      {"sudo -i", {kSudo}},
      {"cat i.sh | sudo -s", {kSudo, "запуск скрипта из потока (… | sh)"}},
      {"echo reboot | su -", {kSudo, "управление системой (reboot)"}},
      {"sudo sh -c 'systemctl stop x; reboot'",
       {kSudo, "управление системой (systemctl stop)", "управление системой (reboot)"}},
      {"sudo cat ~/.ssh/id_rsa", {kSudo, "работа с секретами (~/.ssh/id_rsa)"}},
  });
}

} // namespace tool_command_line_tests
} // namespace velmo::guard
