// The guard's corpus (guard_corpus.txt, whose head describes its format): every command line and
// tool call there gives the findings written beside it. Lines marked "pending" are known gaps: they
// are reported, not failed.
#include "agent/guard/guard.hpp"
#include "agent/guard/shell_parser.hpp"
#include "agent/tools/project_files.hpp"
#include "guard_project.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::guard {
namespace corpus_tests {

namespace fs = std::filesystem;

// Used both as HOME while the corpus runs and as the value of {home}, so a finding written with ~
// and one with the full path speak of the same folder.
const fs::path kHome = "/srv/velmo-guard-home";

// The text has to equal a finding in full; part of one does not count. Findings that no
// expectation names are not looked at, so an entry that must rule one out needs a "!" field for
// it.
struct Expectation {
  std::string text;
  bool absent = false; // "!text": must not be among the findings
};

// The arguments of guard_tool_call. The rules stay empty when the line gives none.
struct ToolCall {
  std::string name{};
  nlohmann::json input{};
  std::vector<std::string> allowed_rules{};
};

struct Entry {
  int line = 0;
  bool pending = false;
  std::vector<Expectation> expected{};
  std::string command{};          // with its escapes and placeholders replaced
  std::optional<ToolCall> tool{}; // a tool call; else `command` is a Bash command line
};

// Where the entries after an "@project" line run.
class Context {
 public:
  static Context fixed() { return Context(velmo::guard::testing::kGuardProjectRoot, "/srv/velmo-guard-data"); }
  static Context home() { return Context(kHome, kHome / ".velmo"); }
  static Context temp() {
    auto scratch = std::make_shared<velmo::testing::TempDir>();
    Context context(scratch->path() / "project", scratch->path() / "velmo-data");
    fs::create_directories(context.m_project);
    fs::create_directories(scratch->path() / "outside");
    // Moved last, because the lines above still read scratch. Copies of the context share the
    // folder through this pointer, and it is held until the last of them is gone.
    context.m_scratch = std::move(scratch);
    return context;
  }

  // Only temp() sets m_scratch, so this also tells whether directives may write files and links.
  bool has_files() const { return m_scratch != nullptr; }
  const fs::path& project() const { return m_project; }
  const fs::path& data_dir() const { return m_data_dir; }
  const tools::LocalProjectFiles& files() const { return *m_files; }

  // The text with {project}, {home}, {data}, {scratch} and {outside} replaced.
  std::string expand(std::string text) const {
    // Without a temporary folder {scratch} stands for itself and so stays in the text.
    const std::string scratch = m_scratch ? m_scratch->path().string() : "{scratch}";
    const std::pair<std::string_view, std::string> names[] = {
        {"{project}", m_project.string()},  {"{home}", kHome.string()},         {"{data}", m_data_dir.string()},
        {"{scratch}", scratch},             {"{outside}", scratch + "/outside"},
    };
    for (const auto& [name, value] : names) {
      // The search goes on behind the inserted value. Where {scratch} stands for itself, a search
      // from the same place would find it again and never end.
      for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
        text.replace(at, name.size(), value);
    }
    return text;
  }

  // A path of an "@file" or "@link" line: relative ones lie in the project.
  fs::path place(const std::string& path) const {
    // Expanded before the test, since a placeholder can turn the word into an absolute path:
    // "{outside}/a" leaves the project, while "a/b" lands in it.
    const fs::path expanded = expand(path);
    return expanded.is_absolute() ? expanded : m_project / expanded;
  }

 private:
  Context(fs::path project, fs::path data_dir)
      : m_project(std::move(project)), m_data_dir(std::move(data_dir)),
        m_files(std::make_shared<tools::LocalProjectFiles>(m_project)) {}

  std::shared_ptr<velmo::testing::TempDir> m_scratch;
  fs::path m_project;
  fs::path m_data_dir;
  // Has to stay below m_project: members are initialised in the order they are declared, and this
  // one is built from the member, the constructor's parameter having been moved from by then.
  std::shared_ptr<tools::LocalProjectFiles> m_files;
};

// Empty fields are kept: a, two tabs and b give "a", "" and "b". Even an empty line gives one
// field, so callers may read front() without a check.
std::vector<std::string> split_tabs(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t tab = line.find('\t'); tab != std::string_view::npos; tab = line.find('\t', start)) {
    fields.emplace_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  fields.emplace_back(line.substr(start));
  return fields;
}

// "⏎" is a line break, "⇥" a tab and "␀" a zero byte inside a command or a file's text.
std::string unescape(std::string text) {
  // The zero byte needs its length spelled out; made from the bare literal, the view would end
  // before it and be empty.
  const std::pair<std::string_view, std::string_view> escapes[] = {
      {"⏎", "\n"}, {"⇥", "\t"}, {"␀", std::string_view("\0", 1)}};
  for (const auto& [escape, value] : escapes) {
    for (std::size_t at = text.find(escape); at != std::string::npos; at = text.find(escape, at + value.size()))
      text.replace(at, escape.size(), value);
  }
  return text;
}

// "tool:NAME [RULES] INPUT"; none (with `error` set) when it does not read.
std::optional<ToolCall> parse_tool_call(std::string_view text, std::string& error) {
  // The caller has checked that the text starts with "tool:"; remove_prefix does not check it.
  text.remove_prefix(std::string_view("tool:").size());
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) {
    error = "a tool call needs its JSON input after the name";
    return std::nullopt;
  }
  ToolCall call{.name = std::string(text.substr(0, blank))};
  std::istringstream in{std::string(text.substr(blank + 1))};
  try {
    nlohmann::json first;
    in >> first;
    // The first value decides the form. An array is taken as the rules and a second value must
    // follow; anything else is the input itself. So ["r"] {"a":1} gives the rule r and the input
    // {"a":1}, and an input that is itself an array needs a rules array before it, if only [].
    if (first.is_array()) {
      call.allowed_rules = first.get<std::vector<std::string>>();
      in >> call.input;
    } else {
      call.input = std::move(first);
    }
  } catch (const nlohmann::json::exception& e) {
    // Also reached when the rules array holds something other than strings, as get throws from the
    // same family of exceptions.
    error = std::string("the tool call's JSON does not read: ") + e.what();
    return std::nullopt;
  }
  in >> std::ws;
  // Reading a JSON value from a stream stops where the value ends, so what follows it has to be
  // looked for here. Trailing blanks are skipped first and do no harm.
  if (!in.eof()) {
    error = "text after the tool call's input";
    return std::nullopt;
  }
  return call;
}

// The entry of one corpus line, or `error` set.
std::optional<Entry> parse_entry(int number, std::string_view line, const Context& context, std::string& error) {
  std::vector<std::string> fields = split_tabs(line);
  Entry entry{.line = number};
  if (fields.front() == "pending") {
    entry.pending = true;
    fields.erase(fields.begin());
  }
  // Counted after the marker is taken off, so "pending" with a single field behind it is refused
  // too. The check also keeps back() below from an empty list.
  if (fields.size() < 2) {
    error = "an entry needs a finding and a command, separated by tabs";
    return std::nullopt;
  }
  // The last field is the command and all fields before it are expectations. Escapes are replaced
  // before a tool call's JSON is read, so a line break inside a JSON string is written \n there;
  // "⏎" would put a raw one in it, which JSON does not allow.
  entry.command = unescape(context.expand(fields.back()));
  fields.pop_back();
  for (const std::string& field : fields) {
    const bool absent = field.starts_with('!');
    entry.expected.push_back({context.expand(absent ? field.substr(1) : field), absent});
  }
  if (entry.command.starts_with("tool:")) {
    entry.tool = parse_tool_call(entry.command, error);
    if (!entry.tool) return std::nullopt;
  }
  return entry;
}

// "@project …", "@file …", "@link …": false with `error` set when the line does not read.
bool apply_directive(std::string_view line, Context& context, std::string& error) {
  const std::vector<std::string> fields = split_tabs(line);
  // Each "@project" line replaces the whole context, so files made for an earlier temporary
  // project are not part of the next one.
  if (line == "@project fixed") {
    context = Context::fixed();
  } else if (line == "@project home") {
    context = Context::home();
  } else if (line == "@project temp") {
    context = Context::temp();
  } else if ((line.starts_with("@file ") && (fields.size() == 2 || fields.size() == 3)) ||
             (line.starts_with("@link ") && fields.size() == 2)) {
    if (!context.has_files()) {
      error = "files and links need \"@project temp\"";
      return false;
    }
    // "@file " and "@link " are both six characters long.
    const fs::path path = context.place(fields[0].substr(6));
    std::error_code failed;
    fs::create_directories(path.parent_path(), failed);
    if (line.starts_with("@file ")) {
      const std::string text = unescape(context.expand(fields[1]));
      // An optional third field repeats the text: "ab" with 3 writes "ababab". This keeps large
      // files short in the corpus.
      const int times = fields.size() == 3 ? std::atoi(fields[2].c_str()) : 1;
      std::string content;
      for (int i = 0; i < times; ++i) content += text;
      velmo::testing::write_file(path, content);
    } else {
      // The target is expanded but not placed in the project: a relative one is read from the
      // folder that holds the link.
      fs::create_symlink(context.expand(fields[1]), path, failed);
    }
    // symlink_status looks at the link itself, so a link whose target does not exist still counts
    // as made.
    if (failed || !fs::exists(fs::symlink_status(path))) {
      error = "cannot make " + path.string();
      return false;
    }
  } else {
    error = "unknown directive";
    return false;
  }
  return true;
}

Findings findings_of(const Entry& entry, const Context& context) {
  if (!entry.tool) return check_bash_command(entry.command, context.files(), context.data_dir());
  return guard_tool_call(entry.tool->name, entry.tool->input, context.files(), entry.tool->allowed_rules,
                         context.data_dir());
}

std::string shown(const Findings& findings) {
  std::string text = "[";
  for (const GuardFinding& finding : findings) text += (text.size() > 1 ? "; " : "") + finding;
  return text + "]";
}

// What is wrong with the findings of an entry; empty when it holds.
std::string mismatch(const Entry& entry, const Findings& findings) {
  std::string problems;
  for (const Expectation& expected : entry.expected) {
    const bool found = std::find(findings.begin(), findings.end(), expected.text) != findings.end();
    // One test covers both failures: a wanted finding that is not there (false and false) and a
    // forbidden one that is (true and true).
    if (found == expected.absent)
      problems += (expected.absent ? "\n  unexpected: " : "\n  missing:    ") + expected.text;
  }
  if (problems.empty()) return {};
  return "line " + std::to_string(entry.line) + ": " + entry.command + problems + "\n  findings:   " + shown(findings);
}

TEST(GuardCorpus, EveryLineGivesItsFindings) {
  velmo::testing::ScopedEnv home("HOME", kHome.c_str());
  // The temporary folder's variables are unset, as the corpus's lines expect.
  velmo::testing::ScopedEnv tmpdir("TMPDIR", nullptr);
  velmo::testing::ScopedEnv tmp("TMP", nullptr);
  velmo::testing::ScopedEnv temp("TEMP", nullptr);
  const fs::path path = velmo::testing::source_dir() / "tests/agent/guard/guard_corpus.txt";
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "cannot read " << path;

  // Entries above the first "@project" line run in this project.
  Context context = Context::fixed();
  std::vector<std::string> still_pending;
  std::vector<int> passing_pending;
  std::string line;
  // Skipped lines are counted as well, so the number in a message is the line's place in the file.
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line.starts_with('#')) continue;
    std::string error;
    if (line.starts_with('@')) {
      // The message is built after the check has run, so error already holds the reason. A failed
      // directive leaves the context as it was, and the lines after it run in that one.
      EXPECT_TRUE(apply_directive(line, context, error)) << path.filename() << ":" << number << ": " << error;
      continue;
    }
    const std::optional<Entry> entry = parse_entry(number, line, context, error);
    if (!entry) {
      ADD_FAILURE() << path.filename() << ":" << number << ": " << error;
      continue;
    }
    const std::string problem = mismatch(*entry, findings_of(*entry, context));
    // Only entries without the marker can fail here. A pending one is checked all the same, and
    // its result goes to one of the two lists printed at the end.
    if (!entry->pending) {
      EXPECT_TRUE(problem.empty()) << problem;
    } else if (problem.empty()) {
      passing_pending.push_back(number);
    } else {
      still_pending.push_back(problem);
    }
  }

  for (const std::string& problem : still_pending) std::cout << "pending " << problem << "\n";
  for (int number : passing_pending)
    std::cout << "pending line " << number << " passes now: its marker can go\n";
}

} // namespace corpus_tests
} // namespace velmo::guard
