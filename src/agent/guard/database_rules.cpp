// Rules for database clients: SQL clients by the words of the query they are given, MongoDB
// shells by their script, Redis clients by their command.
#include "agent/guard/classifier_rules.hpp"

#include "agent/guard/shell_parser.hpp"
#include "agent/guard/word_lists.hpp"
#include "common/ascii.hpp"

#include <algorithm>
#include <array>

namespace velmo::guard {

namespace {

using namespace std::string_view_literals;

constexpr std::array kChangingSqlWords = {"DROP"sv,   "DELETE"sv, "TRUNCATE"sv, "UPDATE"sv,  "ALTER"sv, "INSERT"sv,
                                          "CREATE"sv, "GRANT"sv,  "REVOKE"sv,   "REPLACE"sv, "MERGE"sv, "UPSERT"sv,
                                          "RENAME"sv, "ATTACH"sv, "DETACH"sv,   "COPY"sv};

constexpr std::array kChangingMongoWords = {"drop"sv,   "delete"sv,  "remove"sv, "update"sv,
                                            "insert"sv, "replace"sv, "rename"sv};

constexpr std::array kChangingRedisCommands = {
    "flushall"sv, "flushdb"sv, "del"sv,    "unlink"sv, "set"sv,      "setex"sv, "mset"sv,  "hset"sv,
    "hdel"sv,     "expire"sv,  "rename"sv, "config"sv, "shutdown"sv, "lpush"sv, "rpush"sv, "sadd"sv,
    "zadd"sv,     "incr"sv,    "decr"sv,   "eval"sv,   "script"sv,   "debug"sv};

bool is_query_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Whole words only: a column named dropped_rows or update_log changes nothing.
bool query_changes_data(std::string_view query) {
  std::size_t i = 0;
  while (i < query.size()) {
    if (!is_query_word_char(query[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < query.size() && is_query_word_char(query[end])) ++end;
    const std::string_view word = query.substr(i, end - i);
    for (std::string_view keyword : kChangingSqlWords)
      if (equals_ignoring_ascii_case(word, keyword)) return true;
    i = end;
  }
  return false;
}

// The client commands that hand a line to the shell, by client family: psql's \! and a meta
// command's "|program" target, mysql's \! and system, the embedded shells' .system, .shell and
// "|program" file names, sqlcmd's !!.
enum class ShellEscapes { postgres, mysql, embedded, sqlcmd, none };


std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && is_line_blank(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view skip_letters(std::string_view text) {
  while (!text.empty() && is_query_word_char(text.front())) text.remove_prefix(1);
  return text;
}

// The command of one line of a query, when the line runs one.
std::optional<std::string_view> escaped_command(std::string_view line, ShellEscapes escapes) {
  const std::string_view start = skip_blanks(line);
  if (escapes == ShellEscapes::postgres || escapes == ShellEscapes::mysql) {
    if (const auto bang = line.find("\\!"); bang != std::string_view::npos) return line.substr(bang + 2);
  }
  if (escapes == ShellEscapes::postgres) {
    // \o |program, \g |program, \w |program: the output goes to a program, which runs.
    for (std::size_t at = line.find('\\'); at != std::string_view::npos; at = line.find('\\', at + 1)) {
      const std::string_view name_on = line.substr(at + 1);
      const std::string_view after_name = skip_letters(name_on);
      if (after_name.size() == name_on.size()) continue;
      const std::string_view target = skip_blanks(after_name);
      if (target.starts_with('|')) return target.substr(1);
    }
  }
  if (escapes == ShellEscapes::mysql) {
    const std::string_view after_name = skip_letters(start);
    const bool system = ascii_lower(start.substr(0, start.size() - after_name.size())) == "system";
    if (system && (after_name.empty() || is_line_blank(after_name.front()))) return after_name;
  }
  if (escapes == ShellEscapes::embedded && start.starts_with('.')) {
    const std::string_view after_name = skip_letters(start.substr(1));
    const std::string_view name = start.substr(1, start.size() - 1 - after_name.size());
    if (name == "system" || name == "shell") return after_name;
    // .once, .output, .read and .import take "|program" for a file.
    std::string_view target = skip_blanks(after_name);
    const char quote = !target.empty() && (target.front() == '\'' || target.front() == '"') ? target.front() : 0;
    if (quote != 0) target.remove_prefix(1);
    if (!target.starts_with('|')) return std::nullopt;
    target.remove_prefix(1);
    while (!target.empty() && is_line_blank(target.back())) target.remove_suffix(1);
    if (quote != 0 && target.ends_with(quote)) target.remove_suffix(1);
    return target;
  }
  if (escapes == ShellEscapes::sqlcmd && start.starts_with("!!")) return start.substr(2);
  return std::nullopt;
}

// The first finding of the shell commands that a query runs through its client.
std::optional<GuardFinding> escaped_commands_finding(std::string_view query, ShellEscapes escapes,
                                                     const ShellState& state) {
  if (escapes == ShellEscapes::none) return std::nullopt;
  std::size_t begin = 0;
  while (begin <= query.size()) {
    const std::size_t end = std::min(query.find('\n', begin), query.size());
    if (const auto command = escaped_command(query.substr(begin, end - begin), escapes)) {
      Findings findings = check_command(*command, child_shell_state(state));
      if (!findings.empty()) return std::move(findings.front());
    }
    begin = end + 1;
  }
  return std::nullopt;
}

// The queries that a client's options give: every value, each found as option_value finds the
// first (a client runs each -c it is given, so the first alone would let a later one pass
// unseen), and the arguments that held a value of their own.
struct OptionQueries {
  std::vector<std::string> values;
  std::vector<const std::string*> value_words;
};

OptionQueries all_option_values(std::span<const std::string> args, std::span<const std::string_view> names) {
  OptionQueries out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    for (std::string_view name : names) {
      if (arg == name) {
        if (i + 1 < args.size()) {
          out.values.push_back(args[++i]);
          out.value_words.push_back(&args[i]);
        }
        break;
      }
      if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
        out.values.emplace_back(arg.substr(name.size() + 1));
        break;
      }
      if (name.size() == 2 && name != "--" && arg.size() > 2 && arg.starts_with(name) && !arg.starts_with("--")) {
        out.values.emplace_back(arg.substr(2));
        break;
      }
    }
  }
  return out;
}

struct SqlClient {
  std::string_view name;
  std::span<const std::string_view> query_options;
  bool runs_arguments; // an embedded database's shell: the arguments after the database file are queries
  bool runs_files_too; // runs its file options as well as its query options
  ShellEscapes escapes;
};

constexpr std::array kPostgresQueryOptions = {"-c"sv, "--command"sv};
constexpr std::array kMysqlQueryOptions = {"-e"sv, "--execute"sv, "--query"sv, "-q"sv};
constexpr std::array kSqlcmdQueryOptions = {"-Q"sv, "-q"sv};
// -cmd runs before the other queries; named first so that it is not read as -c with "md".
constexpr std::array kDuckdbQueryOptions = {"-cmd"sv, "-c"sv};
constexpr std::array kSqliteQueryOptions = {"-cmd"sv};

constexpr SqlClient kSqlClients[] = {
    {"psql", kPostgresQueryOptions, false, true, ShellEscapes::postgres},
    {"pgcli", kPostgresQueryOptions, false, true, ShellEscapes::postgres},
    {"cockroach", kPostgresQueryOptions, false, true, ShellEscapes::postgres},
    {"mysql", kMysqlQueryOptions, false, false, ShellEscapes::mysql},
    {"mycli", kMysqlQueryOptions, false, false, ShellEscapes::mysql},
    {"mariadb", kMysqlQueryOptions, false, false, ShellEscapes::mysql},
    {"clickhouse-client", kMysqlQueryOptions, false, false, ShellEscapes::none},
    {"sqlcmd", kSqlcmdQueryOptions, false, false, ShellEscapes::sqlcmd},
    {"duckdb", kDuckdbQueryOptions, true, false, ShellEscapes::embedded},
    {"sqlite3", kSqliteQueryOptions, true, false, ShellEscapes::embedded},
};

const SqlClient* find_sql_client(std::string_view name) {
  for (const SqlClient& client : kSqlClients)
    if (client.name == name) return &client;
  return nullptr;
}

// The positional arguments after the first (the database file), leaving out the option values.
void add_argument_queries(const ProgramCall& c, OptionQueries& queries) {
  bool database_seen = false;
  for (std::string_view word : c.positional) {
    // Positional words are views into the arguments: an option's value is told apart by address.
    const bool option_value_word = std::any_of(queries.value_words.begin(), queries.value_words.end(),
                                               [&](const std::string* v) { return v->data() == word.data(); });
    if (option_value_word) continue;
    if (database_seen) queries.values.emplace_back(word);
    database_seen = true;
  }
}

std::optional<GuardFinding> check_database_command(const ProgramCall& c) {
  const SqlClient* client = find_sql_client(c.name);
  if (client == nullptr) return std::nullopt;

  OptionQueries queries = all_option_values(c.args, client->query_options);
  if (client->runs_arguments) add_argument_queries(c, queries);

  const bool file_option = option_value(c.args, {"-f", "--file", "-i"}).has_value();
  const GuardFinding from_file = "выполнение SQL из файла или потока";
  if (queries.values.empty()) {
    const auto stdin_kind = c.stdin_source.kind;
    if (stdin_kind == StdinSource::Kind::text) {
      queries.values.push_back(c.stdin_source.text);
    } else if (file_option || stdin_kind == StdinSource::Kind::piped || stdin_kind == StdinSource::Kind::file) {
      return from_file;
    } else {
      return std::nullopt; // an interactive client
    }
  }
  for (const std::string& query : queries.values)
    if (auto finding = escaped_commands_finding(query, client->escapes, c.state)) return finding;
  for (const std::string& query : queries.values)
    if (query_changes_data(query)) return "изменение базы данных";
  // psql runs its -f files beside its -c queries.
  if (client->runs_files_too && file_option) return from_file;
  return std::nullopt;
}

std::optional<GuardFinding> mongo_shell_rule(const ProgramCall& c) {
  const auto script = option_value(c.args, {"--eval"});
  if (!script) return std::nullopt;
  const std::string lowered = ascii_lower(*script);
  for (std::string_view word : kChangingMongoWords)
    if (lowered.find(word) != std::string::npos) return "изменение базы данных";
  return std::nullopt;
}

std::optional<GuardFinding> redis_client_rule(const ProgramCall& c) {
  for (std::string_view arg : c.positional) {
    const std::string lowered = ascii_lower(arg);
    if (std::find(kChangingRedisCommands.begin(), kChangingRedisCommands.end(), lowered) !=
        kChangingRedisCommands.end())
      return "изменение базы Redis";
  }
  return std::nullopt;
}

constexpr ClassifierRow kDatabaseRows[] = {
    {"psql", check_database_command},      {"pgcli", check_database_command},
    {"mysql", check_database_command},     {"mycli", check_database_command},
    {"mariadb", check_database_command},   {"duckdb", check_database_command},
    {"sqlcmd", check_database_command},    {"sqlite3", check_database_command},
    {"cockroach", check_database_command}, {"clickhouse-client", check_database_command},
    {"mongo", mongo_shell_rule},           {"mongosh", mongo_shell_rule},
    {"redis-cli", redis_client_rule},      {"keydb-cli", redis_client_rule},
    {"valkey-cli", redis_client_rule},
};

} // namespace

std::span<const ClassifierRow> database_rule_rows() { return kDatabaseRows; }

} // namespace velmo::guard
