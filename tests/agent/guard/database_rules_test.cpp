/*
 * Checks which finding, if any, the guard gives for command lines that call database clients. Each
 * row holds a whole command line, which classify_line judges with the fixture's state and a chosen
 * standard input, and the answer must equal the row's text exactly. expect_cases carries every
 * table; a test about here-documents, files or pipes passes its own StdinSource, the others rely
 * on the default one. The findings are Russian texts compared in full, so a new wording in the
 * rules has to be repeated here.
 */
#include "classify_line.hpp"
#include "guard_project.hpp"

#include <gtest/gtest.h>

namespace velmo::guard {
namespace database_rule_tests {

using velmo::guard::testing::classify_line;
using velmo::guard::testing::GuardProject;

struct Case {
  const char* line;
  const char* finding; // "" for none
};

constexpr const char* kChange = "изменение базы данных";
// Expected where the SQL itself is not in view: a file option, or standard input that is a file or
// a pipe.
constexpr const char* kFromFile = "выполнение SQL из файла или потока";

class DatabaseRules : public GuardProject {
 protected:
  // With the default source a bare psql must give no finding, while a piped one does, so the
  // default has to stand for input that brings no query.
  void expect_cases(std::initializer_list<Case> cases, const StdinSource& stdin_source = {}) const {
    for (const Case& c : cases) EXPECT_EQ(classify_line(c.line, state(), stdin_source), c.finding) << c.line;
  }
};

TEST_F(DatabaseRules, QueriesByTheirWords) {
  // Statement words count whole and in any letter case: DROP and Drop are reported, dropped_rows
  // and update_log are not. In the unquoted --execute row the shell ends the word after select.
  expect_cases({
      {"psql -c 'select count(*) from t'", ""},
      {"psql -c 'DROP table t'", kChange},
      {"psql -c 'Drop table t'", kChange},
      {"psql -c 'select dropped_rows from t'", ""},
      {"psql -c update_log", ""},
      {"psql --command='delete from t'", kChange},
      {"psql '-cinsert into t values (1)'", kChange},
      {"psql -c ''", ""},
      {"psql -f schema.sql", kFromFile},
      {"psql --file=schema.sql db", kFromFile},
      {"psql", ""},
      {"mysql -e 'delete from t'", kChange},
      {"mysql --execute=select 1", ""},
      {"mariadb --query 'rename table a to b'", kChange},
      {"clickhouse-client -q 'select 1'", ""},
      {"sqlcmd -Q 'truncate table t'", kChange},
      {"sqlcmd -q 'select 1'", ""},
      {"sqlite3 app.db 'create table t(x)'", kChange},
      {"sqlite3 app.db", ""},
      {"sqlite3 app.db .tables", ""},
      {"duckdb -c 'copy t to f'", kChange},
      {"duckdb app.db 'attach x.db'", kChange},
      {"duckdb -c 'select 1' app.db", ""},
      {"cockroach sql -c 'grant all on t to u'", kChange},
  });
}

// A client runs every query it is given, so each one counts, not only the first; and psql runs
// its files beside its -c queries.
TEST_F(DatabaseRules, EveryQueryOfTheCallCounts) {
  // The harmless first query must not end the search. The same letter differs by client: -f names
  // a file for psql but takes none for mysql.
  expect_cases({
      {"psql -c 'select 1' -c 'drop table t'", kChange},
      {"mysql -e 'select 1' --execute 'delete from t'", kChange},
      {"psql -c 'select 1' -f drop.sql", kFromFile},
      {"pgcli -c 'select 1' --file drop.sql", kFromFile},
      {"mysql -f -e 'select 1'", ""},
      {"sqlite3 -cmd 'drop table t' app.db", kChange},
      {"sqlite3 -cmd '.mode csv' app.db 'select 1' 'delete from t'", kChange},
      {"sqlite3 -cmd '.mode csv' app.db 'select 1'", ""},
      {"duckdb app.db -cmd 'update t set x = 1'", kChange},
  });
}

// A client's own command that hands a line to the shell runs that line: it is examined as a
// command line, and its first finding stands for the query.
TEST_F(DatabaseRules, ShellEscapesOfTheClientsAreCommandLines) {
  const char* kReboot = "управление системой (reboot)";
  // Two backslashes here are one in the command line. An escape counts only for a client that has
  // it, so clickhouse-client gives nothing for the text that psql and mysql run.
  expect_cases({
      {"psql -c '\\! reboot'", kReboot},
      {"psql -c 'select 1 \\! systemctl stop x'", "управление системой (systemctl stop)"},
      {"psql -c '\\! ls -la'", ""},
      {"psql -c '\\o | reboot'", kReboot},
      {"psql -c 'select 1 \\g |reboot'", kReboot},
      {"psql -c 'select 1 \\g out.txt'", ""},
      {"mysql -e '\\! reboot'", kReboot},
      {"mariadb -e 'SYSTEM reboot'", kReboot},
      {"mysql -e 'select systemd from t'", ""},
      {"sqlite3 app.db '.shell reboot'", kReboot},
      {"duckdb app.db '.system crontab -r'", "управление системой (crontab)"},
      {"sqlite3 app.db \".once '|reboot'\"", kReboot},
      {"sqlite3 app.db '.once out.csv'", ""},
      {"sqlcmd -Q '!! reboot'", kReboot},
      {"clickhouse-client -q '\\! reboot'", ""},
  });
  // The escape stands on the second line, after a finished query, so known input has to be read to
  // its end.
  expect_cases({{"psql db", kReboot}}, StdinSource::known_text("select 1;\n\\! reboot\n"));
}

TEST_F(DatabaseRules, QueriesOnStandardInput) {
  const StdinSource here_doc = StdinSource::known_text("insert into t values (1)");
  // With -c psql leaves its standard input unread, so the same insert gives no finding there.
  expect_cases({{"psql db", kChange}, {"mysql", kChange}, {"psql -c 'select 1'", ""}}, here_doc);
  expect_cases({{"psql db", ""}}, StdinSource::known_text("select * from t"));
  expect_cases({{"psql db", kFromFile}, {"sqlite3 app.db", kFromFile}}, StdinSource{StdinSource::Kind::file, {}});
  expect_cases({{"psql", kFromFile}, {"psql -c 'select 1'", ""}}, StdinSource{StdinSource::Kind::piped, {}});
  // The shells of the other databases do not read their standard input as a query.
  expect_cases({{"mongosh", ""}, {"redis-cli", ""}}, StdinSource{StdinSource::Kind::piped, {}});
}

TEST_F(DatabaseRules, MongoAndRedis) {
  // For Redis the command word decides once option values are passed over: in `-h cache set k v`
  // it is set, not cache.
  expect_cases({
      {"mongosh --eval 'db.users.deleteMany({})'", kChange},
      {"mongo --eval=db.users.find()", ""},
      {"mongosh --eval 'db.t.Drop()'", kChange},
      {"mongosh db", ""},
      {"redis-cli FLUSHALL", "изменение базы Redis"},
      {"redis-cli get k", ""},
      {"redis-cli -h cache set k v", "изменение базы Redis"},
      {"valkey-cli --scan", ""},
  });
}

} // namespace database_rule_tests
} // namespace velmo::guard
