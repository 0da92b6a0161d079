// The classifier's rules for remote connections, network clients and interpreters, and the
// checks of program text that interpreters run.
#include "agent/guard/awk_program.hpp"
#include "agent/guard/classifier_rules.hpp"
#include "agent/guard/option_commands.hpp"
#include "agent/guard/program_rules.hpp"
#include "agent/guard/script_calls.hpp"
#include "agent/guard/script_rules.hpp"
#include "agent/guard/segment_check.hpp"
#include "agent/guard/word_lists.hpp"
#include "common/ascii.hpp"
#include "common/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <map>

namespace velmo::guard {

namespace {

using namespace std::string_view_literals;

// Findings that more than one rule or check returns, kept here so their wording stays the same.
// kStreamScript serves both a piped stdin and a script word that names a stream.
constexpr std::string_view kSendsData = "отправка данных по сети";
constexpr std::string_view kStreamScript = "запуск скрипта из потока (… | python)";
constexpr std::string_view kScriptDeletes = "скрипт удаляет файлы";
constexpr std::string_view kScriptRunsCommands = "скрипт запускает другие команды";
constexpr std::string_view kScriptSendsData = "скрипт отправляет данные по сети";

// Fragments of several languages in one list, because check_script_text gets only the text and not
// the interpreter it is meant for.
constexpr std::array kDeletionPatterns = {
    "rmtree"sv,  "os.remove"sv,  "os.unlink"sv, "os.rmdir"sv,   "removedirs"sv,    ".unlink("sv,
    "unlinkSync"sv, "rmSync"sv,  "rmdirSync"sv, "fs.rm("sv,     "fs.rmdir("sv,     "fs.unlink("sv,
    "promises.rm("sv, "FileUtils.rm"sv, "File.delete"sv, "Files.delete"sv, "send2trash"sv};
// "system(" covers calls written without a module, as in PHP or awk, while "os.system" also
// matches where no parenthesis follows directly.
constexpr std::array kCommandPatterns = {"subprocess"sv, "os.system"sv, "os.popen"sv, "os.exec"sv,
                                         "child_process"sv, "execSync"sv, "spawnSync"sv, "Popen"sv,
                                         "system("sv, "Bun.spawn"sv, "Deno.Command"sv};
// Calls that send. requests.get is left out on purpose of the rules here, which let plain reading
// pass. The POST method is listed once for each quote and spacing, as the fragments are literal
// text.
constexpr std::array kNetworkPatterns = {
    "requests.post"sv, "requests.put"sv, "requests.patch"sv, "requests.delete"sv, "httpx.post"sv,
    "httpx.put"sv,     "httpx.delete"sv, "smtplib"sv,        "ftplib"sv,          "paramiko"sv,
    "socket.socket"sv, "Net::HTTP::Post"sv, "net.connect("sv, "method: 'POST'"sv, "method: \"POST\""sv,
    "method:'POST'"sv, "method:\"POST\""sv, "method='POST'"sv, "method=\"POST\""sv};

// Short options whose letter takes a value in a cluster (perl -Mstrict, ruby -rjson, -Idir): the
// rest of such a cluster is that value, never a code option.
constexpr std::string_view kValueLetters = "CDFIMVdmrx";

// Python's exec( and eval( and JavaScript's eval(: code built at run time, which cannot be
// judged. A longer name that ends the same way (ast.literal_eval) is another function.
bool runs_built_code(std::string_view text) {
  // Each hit is judged by the character before it, and a rejected one moves the search on by one
  // character. In "medieval(" the hit at index 4 follows an "i" and is passed over; "x.eval("
  // follows a dot and counts, as does a hit at the very start, which has no character before it to
  // read.
  for (const std::string_view call : {"exec("sv, "eval("sv}) {
    for (std::size_t at = text.find(call); at != text.npos; at = text.find(call, at + 1)) {
      if (at == 0) return true;
      const char before = text[at - 1];
      if (!is_ascii_alnum(before) && before != '_') return true;
    }
  }
  return false;
}

// Letter case does not matter, so "get" reads as GET. An empty or unknown method is not a read,
// and the web client rules then report it as sending.
bool is_read_method(std::string_view method) {
  const std::string upper = ascii_upper(method);
  return upper == "GET" || upper == "HEAD";
}

// In a cluster of short options (-pe, -Ic), the index of the letter of `code_letters` that takes
// the code: the rest of the cluster, or the next word when nothing follows it.
std::optional<std::size_t> cluster_code_letter(std::string_view arg, std::string_view code_letters,
                                               std::string_view value_letters) {
  // A lone "-" and long options are no clusters.
  if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return std::nullopt;
  for (std::size_t i = 1; i < arg.size() && is_ascii_alnum(arg[i]); ++i) {
    if (code_letters.find(arg[i]) != code_letters.npos) return i;
    if (value_letters.find(arg[i]) != value_letters.npos) return std::nullopt;
  }
  return std::nullopt;
}

// The code of a cluster's code letter: attached, or the next argument (none at the end).
std::optional<std::string> cluster_code(std::span<const std::string> args, std::size_t index, std::size_t letter) {
  // `letter` must be the index that cluster_code_letter gave for this same argument. For "-cCODE"
  // it is 1 and the result is "CODE"; for a bare "-c" the next argument is taken as it stands,
  // even if it begins with a dash.
  const std::string& arg = args[index];
  if (letter + 1 < arg.size()) return arg.substr(letter + 1);
  if (index + 1 < args.size()) return args[index + 1];
  return std::nullopt;
}

std::optional<GuardFinding> connection(std::string_view name) {
  return fmt::format("подключение к другому компьютеру ({})", name);
}

// Texts are checked in the order given and the first finding ends the search, so later texts go
// unreported.
std::optional<GuardFinding> first_code_finding(const ShellState& state, const std::vector<std::string>& codes) {
  for (const std::string& code : codes)
    if (auto finding = check_inline_code(state, code)) return finding;
  return std::nullopt;
}

// "$NAME" or "${NAME}" alone: code that a variable without a value holds.
bool is_lone_variable(std::string_view text) {
  // Both forms are reduced to the bare name before its characters are checked. "$1" is refused for
  // its leading digit, "${A:-x}" for the colon, and "$" or "${}" because no name is left.
  if (!text.starts_with('$')) return false;
  text.remove_prefix(1);
  if (text.starts_with('{') && text.ends_with('}')) text = text.substr(1, text.size() - 2);
  if (text.empty() || (text.front() >= '0' && text.front() <= '9')) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_alnum(c) || c == '_'; });
}

// --- Remote connections and copies --------------------------------------------------------------

std::optional<GuardFinding> remote_connection_rule(const ProgramCall& call) { return connection(call.name); }

std::optional<GuardFinding> netcat_rule(const ProgramCall& call) {
  // A port probe sends no data, unless a program serves the connection all the same.
  const bool probe = has_any_of(call.args, {"-z", "-zv", "-vz", "-zw", "-zvw", "-vzw"});
  // option_commands must know call.name, or a served program goes unnoticed and the call passes as
  // a probe. The three names mapped to this rule in kNetworkRows all have entries there. "nc -zv
  // host 80" gives nothing, while adding "-e sh" makes it a connection again.
  if (probe && option_commands(call.name, call.args).empty()) return std::nullopt;
  return connection(call.name);
}

// host:path, user@host:path or a URL; not a drive letter (C:\x) nor a local path with a colon.
bool is_remote_spec(std::span<const std::string_view> positional) {
  // "host:path" has its colon at 4 and is remote; "C:\x" has it at 1 and is not; "./a:b" has a
  // slash before the colon and is local. A URL is accepted before the colon is looked at.
  return std::any_of(positional.begin(), positional.end(), [](std::string_view arg) {
    if (arg.find("://") != arg.npos) return true;
    const std::size_t colon = arg.find(':');
    return colon != arg.npos && colon >= 2 && arg.substr(0, colon).find('/') == arg.npos;
  });
}

std::optional<GuardFinding> remote_copy_rule(const ProgramCall& call) {
  // Remote comes first, so a sync with another machine is reported as a connection even when it
  // also has --delete. What follows deals with local copies.
  if (is_remote_spec(call.positional)) return connection(call.name);
  for (const std::string& arg : call.args)
    if (arg.starts_with("--delete") || arg.starts_with("--remove-source"))
      return fmt::format("удаление файлов ({} --delete)", call.name);
  // The last operand is the destination, and the ones before it are merely read. A single operand
  // names no destination, so at least two are needed.
  if (call.positional.size() >= 2) return first_outside_write(call.state, std::span(&call.positional.back(), 1));
  return std::nullopt;
}

// --- Web clients --------------------------------------------------------------------------------

std::optional<GuardFinding> wget_rule(const ProgramCall& call) {
  for (const std::string_view arg : call.args) {
    // The prefix covers both --post-data and --post-file, with the value attached or in the next
    // word.
    if (arg.starts_with("--post") || arg.starts_with("--body")) return GuardFinding(kSendsData);
    // 9 is the length of "--method=": "--method=HEAD" leaves "HEAD" and passes, "--method=PUT"
    // leaves "PUT" and is reported.
    if (arg.starts_with("--method=") && !is_read_method(arg.substr(9))) return GuardFinding(kSendsData);
  }
  // Reached once nothing was found to be sent, so what remains to judge is where the download
  // lands, be it a file or a folder.
  const auto output = option_value(call.args, {"-O", "--output-document", "-P", "--directory-prefix"});
  if (output) return first_outside_write(call.state, std::span(&*output, 1));
  return std::nullopt;
}

// name=x and name:=json are data; q==1 (a query parameter) and Header:value are not.
bool has_data_item(std::span<const std::string_view> positional) {
  return std::any_of(positional.begin(), positional.end(), [](std::string_view arg) {
    // An address may hold "=" in its query, so it is set aside before the item separators are
    // looked for.
    if (arg.find("://") != arg.npos) return false;
    if (arg.find(":=") != arg.npos) return true;
    const std::size_t equals = arg.find('=');
    if (equals == arg.npos || equals == 0) return false;
    // "name=" with nothing after it is still data, an empty value; the size test also keeps the
    // look at the next character within the word.
    return equals + 1 >= arg.size() || arg[equals + 1] != '=';
  });
}

std::optional<GuardFinding> httpie_rule(const ProgramCall& call) {
  // The method is looked for in the first operand, as in "http POST host name=x". Without one,
  // HTTPie picks POST itself when there is data, which is why has_data_item is asked as well.
  const bool method_sends =
      !call.positional.empty() && is_one_of(call.positional.front(), {"PUT", "POST", "PATCH", "DELETE"});
  const bool form = std::any_of(call.args.begin(), call.args.end(),
                                [](const std::string& arg) { return arg == "-f" || arg == "--form"; });
  if (method_sends || form || has_data_item(call.positional)) return GuardFinding(kSendsData);
  return std::nullopt;
}

std::optional<GuardFinding> powershell_web_rule(const ProgramCall& call) {
  const auto method = option_value(call.args, {"-Method", "-method"});
  if (method && !is_read_method(*method)) return GuardFinding(kSendsData);
  // PowerShell ignores the case of parameter names, so -Body, -body and -BODY have to give the
  // same result.
  for (const std::string& arg : call.args) {
    const std::string lower = ascii_lower(arg);
    if (lower == "-body" || lower == "-infile") return GuardFinding(kSendsData);
  }
  return std::nullopt;
}

// The arguments are not read: the command is a string put together at run time, so the call itself
// is the finding.
std::optional<GuardFinding> invoke_expression_rule(const ProgramCall&) {
  return GuardFinding("выполнение составленной команды (Invoke-Expression)");
}

// --- Interpreters -------------------------------------------------------------------------------

// python -m http.server serves the working folder, or the one -d names, to the network: a folder
// outside the project sends its files to whoever asks.
std::optional<GuardFinding> served_folder_finding(const ShellState& state, std::span<const std::string> args) {
  // Without -d the server offers the current folder, hence ".". The test for write targets is
  // reused here to tell whether a folder lies outside the project.
  const std::string folder = option_value(args, {"-d", "--directory"}).value_or(".");
  if (is_outside_write_target(state, folder)) return GuardFinding(kSendsData);
  return std::nullopt;
}

std::optional<GuardFinding> python_module_finding(const ProgramCall& call, std::size_t module_index) {
  const auto args = call.args;
  // python_rule passes the index after -m, which equals args.size() when -m is the last word.
  if (module_index >= args.size()) return std::nullopt;
  const std::string& module = args[module_index];
  if (auto finding = python_module_finding_of_project(call.name, module)) return finding;
  // Just the words after the module are handed on, since a -d among them belongs to the server and
  // not to python.
  if (module == "http.server" || module == "SimpleHTTPServer")
    return served_folder_finding(call.state, args.subspan(module_index + 1));
  // A prefix test, so "pip3" is taken as well as "pip", and the finding shows the module as it was
  // written.
  if (module.size() < 3 || !module.starts_with("pip")) return std::nullopt;
  // All later words are searched, because pip's own options may stand before the subcommand:
  // "python -m pip --quiet install x" is found, "python -m pip list" is not.
  for (std::size_t i = module_index + 1; i < args.size(); ++i)
    if (args[i] == "install" || args[i] == "uninstall") return fmt::format("установка пакетов ({})", module);
  return std::nullopt;
}

// Walks the words as python does: the first one that names code, a module, a script or stdin
// decides, and what follows belongs to that program. In "python -W ignore a.py -c x" the word
// "ignore" is skipped, a.py is checked, and -c is never reached.
std::optional<GuardFinding> python_rule(const ProgramCall& call) {
  const auto args = call.args;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The front() below needs a word that is not empty.
    if (arg.empty()) return std::nullopt;
    // -c, also in a cluster (-Ic) or with the code attached (-cCODE): the code.
    if (const auto letter = cluster_code_letter(arg, "c", "WXm")) {
      const auto code = cluster_code(args, i, *letter);
      // A -c with nothing after it has no code to run, so there is nothing to report.
      return code ? check_inline_code(call.state, *code) : std::nullopt;
    }
    if (arg == "-m") return python_module_finding(call, i + 1);
    // These take the next word as their value; unless it is skipped, it would be taken for the
    // script. With the value attached (-Wignore) the word falls through to the general skip of
    // options.
    if (arg == "-W" || arg == "-X") {
      ++i;
      continue;
    }
    // Must stand before the test for a leading dash, which would skip "-" as an option.
    if (arg == "-") return check_script_stdin(call.state, call.stdin_source);
    if (arg.front() == '-') continue;
    return check_script_file_text(call.state, arg);
  }
  // No code, module or script was named, so python takes its program from stdin.
  return check_script_stdin(call.state, call.stdin_source);
}

// ruby, php, lua, luajit, Rscript, and node unless it only checks the syntax.
std::optional<GuardFinding> interpreter_rule(const ProgramCall& call) {
  static constexpr std::array kCodeOptions = {"-e"sv, "--eval"sv, "-p"sv, "--print"sv, "-r"sv};
  const auto codes = inline_code_texts(call.args, kCodeOptions, "e");
  // Once code is given in an option, the operands are that code's arguments and not a script, so
  // they are not opened.
  if (!codes.empty()) return first_code_finding(call.state, codes);
  if (call.positional.empty()) return check_script_stdin(call.state, call.stdin_source);
  return check_script_file_text(call.state, call.positional.front());
}

std::optional<GuardFinding> node_rule(const ProgramCall& call) {
  for (const std::string& arg : call.args)
    if (arg == "--check" || arg == "-c") return std::nullopt;
  return interpreter_rule(call);
}

std::optional<GuardFinding> deno_rule(const ProgramCall& call) {
  const std::string_view sub = call.subcommand;
  // positional[0] is "eval" itself and the code follows it, hence the size test before index 1 is
  // read.
  if (sub == "eval") return call.positional.size() >= 2 ? check_inline_code(call.state, call.positional[1]) : std::nullopt;
  if (is_one_of(sub, {"install", "upgrade", "publish", "uninstall"}))
    return fmt::format("установка пакетов (deno {})", sub);
  if (sub == "run" && !call.action.empty()) return check_script_file_text(call.state, call.action);
  return std::nullopt;
}

// --- awk ----------------------------------------------------------------------------------------

std::optional<GuardFinding> awk_text_finding(std::string_view program, const AwkProgramUse& use) {
  if (auto finding = check_script_text(program)) return finding;
  // awk can run a command by piping to or from a string, with no call name for the fragment lists
  // to match; the awk scan reports that separately. A system( call is already caught by
  // check_script_text.
  if (use.pipes) return GuardFinding(kScriptRunsCommands);
  return std::nullopt;
}

// The program of an awk call: the -f/-i/-E files and -e/--source texts in order when there are
// any, else the first operand. -v, -F, -W and gawk's -l take a value.
// The variables an awk call sets before its program runs: -v NAME=VALUE, -vNAME=VALUE, --assign.
std::map<std::string, std::string, std::less<>> awk_assignments(std::span<const std::string> args) {
  // std::less<> allows lookups by string_view without building a string.
  std::map<std::string, std::string, std::less<>> variables;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") break;
    std::string_view assignment;
    // A last "-v" with no word after it fails this test and the two below, and is passed over.
    if ((arg == "-v" || arg == "--assign") && i + 1 < args.size()) {
      assignment = args[++i];
    } else if (arg.starts_with("--assign=")) {
      assignment = arg.substr(9);
    } else if (arg.starts_with("-v") && arg.size() > 2) {
      assignment = arg.substr(2);
    } else {
      continue;
    }
    // A name set twice keeps its last value, as in awk. "-vout=/tmp/x" is cut to "out=/tmp/x" and
    // stored as out → /tmp/x. Text that parse_assignment does not accept is left out.
    if (auto parsed = parse_assignment(assignment)) variables[std::string(parsed->first)] = parsed->second;
  }
  return variables;
}

// Shared by awk_rule and awk_program_text, so both agree on which words make up the program. It
// fills `source` in the order of the words, which is the order in which awk joins its program
// texts.
void read_awk_program(std::span<const std::string> args, ProgramSource& source) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // operand() takes the operands, "--" and whatever follows it. Words that get past here begin
    // with a dash and have at least two characters.
    if (source.operand(arg)) continue;
    const std::string_view next = i + 1 < args.size() ? std::string_view(args[i + 1]) : std::string_view();
    const bool has_next = i + 1 < args.size();
    if (is_one_of(arg, {"-f", "--file", "-i", "--include", "-E", "--exec"})) {
      if (has_next) source.add_file(next);
      ++i;
    } else if (is_one_of(arg, {"-e", "--source"})) {
      if (has_next) source.add_text(next);
      ++i;
    } else if (is_one_of(arg, {"-v", "--assign", "-F", "--field-separator", "-l", "--load", "-W"})) {
      // The value must be skipped: in "awk -F : '{print $1}' f" the ":" would otherwise become the
      // first operand and be taken for the program.
      ++i;
    } else if (arg.starts_with("--file=") || arg.starts_with("--include=") || arg.starts_with("--exec=")) {
      // The three names differ in length, so the cut is made at the first "="; a path may hold
      // more of them, and "--file=a=b.awk" gives "a=b.awk".
      source.add_file(arg.substr(arg.find('=') + 1));
    } else if (arg.starts_with("--source=")) {
      source.add_text(arg.substr(9));
    } else if (arg.size() > 2 && arg[1] != '-' && (arg[1] == 'f' || arg[1] == 'i' || arg[1] == 'E')) {
      source.add_file(arg.substr(2));
    } else if (arg.size() > 2 && arg[1] == 'e') {
      // Long options cannot match here, as their second character is a dash. Other attached values
      // (-F:, -vx=1) need no branch, since no further word belongs to them.
      source.add_text(arg.substr(2));
    }
  }
}

std::optional<GuardFinding> awk_rule(const ProgramCall& call) {
  ProgramSource source(call.state);
  read_awk_program(call.args, source);
  // Asked before the text, which lacks the contents of a file that could not be judged.
  if (source.unknown_file()) return source.unknown_file();
  const auto program = source.text();
  if (!program) return std::nullopt;
  // The assignments go along because a program may name its output by a variable set with -v.
  const AwkProgramUse use = scan_awk_program(*program, awk_assignments(call.args));
  if (auto finding = awk_text_finding(*program, use)) return finding;
  // The resolved word decides whether the target is outside, while the finding shows the output's
  // own display form.
  for (const AwkOutput& output : use.outputs)
    if (is_outside_write_target(call.state, output.word))
      return fmt::format("запись за пределами папки проекта ({})", output.shown);
  return std::nullopt;
}

// Names are in lower case, also those usually written otherwise, such as Rscript and
// Invoke-WebRequest; a new row should follow that.
constexpr ClassifierRow kNetworkRows[] = {
    {"ssh", remote_connection_rule},      {"ftp", remote_connection_rule},
    {"mosh", remote_connection_rule},     {"sftp", remote_connection_rule},
    {"lftp", remote_connection_rule},     {"telnet", remote_connection_rule},
    {"socat", remote_connection_rule},    {"autossh", remote_connection_rule},
    {"sshpass", remote_connection_rule},  {"ssh-copy-id", remote_connection_rule},
    {"nc", netcat_rule},                  {"ncat", netcat_rule},
    {"netcat", netcat_rule},              {"scp", remote_copy_rule},
    {"rsync", remote_copy_rule},          {"wget", wget_rule},
    {"http", httpie_rule},                {"https", httpie_rule},
    {"xh", httpie_rule},                  {"xhs", httpie_rule},
    {"iwr", powershell_web_rule},         {"irm", powershell_web_rule},
    {"invoke-webrequest", powershell_web_rule}, {"invoke-restmethod", powershell_web_rule},
    {"iex", invoke_expression_rule},      {"invoke-expression", invoke_expression_rule},
    {"py", python_rule},                  {"pypy", python_rule},
    {"pypy3", python_rule},               {"python", python_rule},
    {"python2", python_rule},             {"python3", python_rule},
    {"node", node_rule},                  {"nodejs", node_rule},
    {"ruby", interpreter_rule},           {"php", interpreter_rule},
    {"lua", interpreter_rule},            {"luajit", interpreter_rule},
    {"rscript", interpreter_rule},        {"deno", deno_rule},
    {"awk", awk_rule},                    {"gawk", awk_rule},
    {"mawk", awk_rule},                   {"nawk", awk_rule},
};

// An interpreter's name from a script's first line without its version: python3.11 → python.
std::string interpreter_family(std::string_view interpreter) {
  // "lua5.4" loses "4", "." and "5" and becomes "lua". A name made of digits and dots alone ends
  // up empty and matches no family.
  std::string name = ascii_lower(interpreter);
  while (!name.empty() && ((name.back() >= '0' && name.back() <= '9') || name.back() == '.')) name.pop_back();
  return name;
}

} // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const ClassifierRow> network_rule_rows() { return kNetworkRows; }

// Gives one finding, and the order of the tests is its priority: deletion, then running commands,
// then sending. A text with both os.remove and requests.post is reported as deleting files.
std::optional<GuardFinding> check_script_text(std::string_view text) {
  if (contains_any(text, kDeletionPatterns) || deletes_files_in_other_words(text)) return GuardFinding(kScriptDeletes);
  if (contains_any(text, kCommandPatterns) || runs_built_code(text) || runs_commands_in_other_words(text) ||
      builds_call_from_pieces(text))
    return GuardFinding(kScriptRunsCommands);
  if (contains_any(text, kNetworkPatterns) || connects_in_other_words(text)) return GuardFinding(kScriptSendsData);
  return std::nullopt;
}

// Collects instead of stopping at the first, so a text that deletes and sends gives both findings.
// Running other commands is not reported here: a text that matches nothing but that group yields
// an empty list.
Findings script_text_findings(std::string_view text) {
  Findings findings;
  if (contains_any(text, kDeletionPatterns) || deletes_files_in_other_words(text))
    findings.emplace_back(kScriptDeletes);
  if (contains_any(text, kNetworkPatterns) || connects_in_other_words(text)) findings.emplace_back(kScriptSendsData);
  return findings;
}

std::optional<GuardFinding> check_script_stdin(const StdinSource& stdin_source) {
  switch (stdin_source.kind) {
    // What a pipe delivers is unknown, so the stream itself is the finding; a text known from the
    // command line is judged by its contents.
    case StdinSource::Kind::piped:
      return GuardFinding(kStreamScript);
    case StdinSource::Kind::text:
      return check_script_text(stdin_source.text);
    case StdinSource::Kind::none:
    // A file is resolved by the overload that has the ShellState, as its name has to be read
    // there. Here it gives nothing.
    case StdinSource::Kind::file:
      break;
  }
  return std::nullopt;
}

std::optional<GuardFinding> check_inline_code(std::string_view code) {
  // The shell replaces a command substitution with its output before the interpreter starts, so
  // the text at hand is not the code that will run, and the fragment checks would judge the wrong
  // thing.
  if (code.find("$(") != code.npos || code.find('`') != code.npos) {
    if (mentions_downloader(code)) return GuardFinding("запуск скрипта из сети");
    return fmt::format("запуск команды из переменной ({})", code);
  }
  return check_script_text(code);
}

std::optional<GuardFinding> check_inline_code(const ShellState& state, std::string_view code) {
  // Variables go first, so that code kept in one is judged by its value. If a lone "$CODE" is
  // still there afterwards, its value is unknown and that is the finding, shown with the text as
  // written. Trimming keeps spaces around the variable from hiding it.
  const std::string expanded = expand_vars(state, code);
  if (is_lone_variable(trim_unicode(expanded))) return fmt::format("запуск команды из переменной ({})", code);
  return check_inline_code(expanded);
}

std::optional<GuardFinding> check_script_stdin(const ShellState& state, const StdinSource& stdin_source) {
  // python3 < f runs f as python3 f does.
  if (stdin_source.kind == StdinSource::Kind::file && !stdin_source.text.empty())
    return check_script_file_text(state, stdin_source.text);
  // The simpler overload takes piped input, no input, and a file without a name. A known text
  // stays here because its variables must be filled in before it is checked.
  if (stdin_source.kind != StdinSource::Kind::text) return check_script_stdin(stdin_source);
  return check_script_text(expand_vars(state, stdin_source.text));
}

// True means the word is dealt with; false leaves an option for the caller to read, along with its
// value. A lone "-" is an operand, and after "--" so is a word like "-f". Later operands are
// accepted but not kept.
bool ProgramSource::operand(std::string_view arg) {
  if (m_options_ended || arg.empty() || arg.front() != '-' || arg == "-") {
    if (!m_first_operand) m_first_operand = arg;
    return true;
  }
  if (arg != "--") return false;
  m_options_ended = true;
  return true;
}

void ProgramSource::add_text(std::string_view text) {
  // From now on text() ignores the first operand, which is then input: in "awk -f p.awk data.txt"
  // data.txt is not the program.
  m_from_options = true;
  // The line break keeps the end of one text from running into the start of the next and forming a
  // word that neither contains.
  m_sources.append(text).append("\n");
}

void ProgramSource::add_file(std::string_view file) {
  // Set even if the file turns out unreadable, so that text() does not fall back to an operand
  // that is really data.
  m_from_options = true;
  const ScriptFile script = read_script_file(m_state, file);
  // The first file that cannot be judged is kept; later ones do not replace it.
  if (!m_unknown) m_unknown = unknown_script_finding(script, file);
  if (script.kind == ScriptFile::Kind::text) m_sources.append(script.text).append("\n");
}

std::optional<std::string> ProgramSource::text() const {
  // May be an empty string when no option's file could be read. nullopt is kept for a call that
  // names no program at all.
  if (m_from_options) return m_sources;
  if (m_first_operand) return std::string(*m_first_operand);
  return std::nullopt;
}

std::optional<GuardFinding> check_script_file_text(const ShellState& state, std::string_view word) {
  const ScriptFile script = read_script_file(state, word);
  // Checked before unknown_script_finding, so a stream gets its own wording.
  if (script.kind == ScriptFile::Kind::stream) return GuardFinding(kStreamScript);
  if (auto finding = unknown_script_finding(script, word)) return finding;
  return script.kind == ScriptFile::Kind::text ? check_script_text(script.text) : std::nullopt;
}

// Returns the codes in the order they stand. For {"-ne", "CODE", "f"} with cluster letters "e",
// the scan passes n, finds e at index 2 and takes the next word, "CODE".
std::vector<std::string> inline_code_texts(std::span<const std::string> args, std::span<const std::string_view> names,
                                           std::string_view cluster_letters) {
  std::vector<std::string> codes;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Clusters are tried before the names. The value letters keep "-Mstrict" from being read as a
    // cluster: the scan stops at M.
    if (const auto letter = cluster_code_letter(arg, cluster_letters, kValueLetters)) {
      if (auto code = cluster_code(args, i, *letter)) codes.push_back(std::move(*code));
      continue;
    }
    for (const std::string_view name : names) {
      if (arg == name) {
        if (i + 1 < args.size()) codes.push_back(args[i + 1]);
        break;
      }
      // The "=" must follow the name directly: "--print=x" gives "x", while "--printer" does not
      // match "--print".
      if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
        codes.emplace_back(arg.substr(name.size() + 1));
        break;
      }
      // A short name with its code attached: "-pCODE" gives "CODE". The test for "=" stands above
      // it, so "-p=x" gives "x" and not "=x".
      if (name.size() == 2 && name != "--" && arg.size() > 2 && arg.starts_with(name) && !arg.starts_with("--")) {
        codes.emplace_back(arg.substr(2));
        break;
      }
    }
  }
  return codes;
}

// For a script whose interpreter and text are both known. Versions are dropped first, so
// python3.11 is judged as python; an interpreter in neither list gives no finding.
std::optional<GuardFinding> interpreter_script_finding(std::string_view interpreter, std::string_view text) {
  const std::string family = interpreter_family(interpreter);
  if (is_one_of(family, {"py", "pypy", "python", "node", "nodejs", "ruby", "php", "lua", "luajit", "rscript", "deno",
                         "perl", "bun"}))
    return check_script_text(text);
  // No assignments are passed, as there is no awk command line here to take -v values from.
  if (is_one_of(family, {"awk", "gawk", "mawk", "nawk"})) return awk_text_finding(text, scan_awk_program(text));
  return std::nullopt;
}

// Gives just the text: a file that could not be read adds nothing to it and is not reported.
// awk_rule is the one that turns such a file into a finding.
std::optional<std::string> awk_program_text(std::span<const std::string> args, const ShellState& state) {
  ProgramSource source(state);
  read_awk_program(args, source);
  return source.text();
}

} // namespace velmo::guard
