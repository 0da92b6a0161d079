#include "agent/guard/script_calls.hpp"

#include "agent/guard/word_lists.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace velmo::guard {

namespace {

using namespace std::string_view_literals;

// Words that delete wherever they stand as a whole word: Perl's and PHP's unlink and rmdir,
// Ruby's File.unlink and Dir.rmdir, Perl's remove_tree, Ruby's rm_rf.
constexpr std::array kDeletingWords = {"unlink"sv, "rmdir"sv, "remove_tree"sv, "rm_rf"sv, "rm_r"sv};
// A word inside quotes is data, except a function named by its text to be called:
// array_map("unlink", …), getattr(os, 'rmdir').
constexpr std::array kDeletingCalls = {"Deno.remove"sv, "file.remove("sv, "\"unlink\""sv, "'unlink'"sv,
                                       "\"rmdir\""sv,      "'rmdir'"sv};

// Calls that run a command line or a program.
constexpr std::array kCommandCalls = {
    "popen("sv,   "shell_exec("sv, "passthru("sv, "proc_open("sv, "pcntl_exec("sv, "os.execute("sv, "system2("sv,
    "spawn("sv,   "os.spawn"sv,    "execFile"sv,  "\"-|\""sv,     "'-|'"sv,         "\"|-\""sv,        "'|-'"sv,
    "'popen'"sv,  "\"popen\""sv,  "'shell_exec'"sv, "\"shell_exec\""sv, "'passthru'"sv, "\"passthru\""sv};
// Perl's and Ruby's system and exec with their argument after a blank; Perl's qx and Ruby's %x.
constexpr std::array kCommandWords = {"system"sv, "exec"sv};
constexpr std::string_view kArgumentStarts = "\"'$@";
constexpr std::array kQuotedCommands = {"qx{"sv, "qx("sv, "qx["sv, "qx/"sv, "qx<"sv, "qx|"sv, "qx'"sv,
                                        "qx!"sv, "%x("sv, "%x{"sv, "%x["sv, "%x|"sv};

constexpr std::array kConnectingCalls = {
    "socket("sv,        "create_connection("sv, "TCPSocket"sv,        "UDPSocket"sv,     "IO::Socket"sv,
    "fsockopen("sv,     "stream_socket_client("sv, "require(\"net\")"sv, "require('net')"sv, "require(\"node:net\")"sv,
    "require('node:net')"sv, "require(\"dgram\")"sv, "require('dgram')"sv, "from \"net\""sv, "from 'net'"sv,
    "from \"node:net\""sv,   "from 'node:net'"sv,   "createConnection("sv, "Deno.connect"sv, "Bun.connect("sv,
    // awk's own network files (gawk), and bash's in a command line that code writes out.
    "/inet/tcp/"sv, "/inet/udp/"sv, "/inet4/"sv, "/inet6/"sv, "/dev/tcp/"sv, "/dev/udp/"sv};

// Names that betray a call assembled from pieces.
constexpr std::array kBuiltNames = {"system"sv,  "popen"sv,   "spawn"sv,  "exec"sv,    "eval"sv,
                                    "subprocess"sv, "child_process"sv, "import"sv, "require"sv, "builtins"sv,
                                    "unlink"sv,  "rmtree"sv,  "rmdir"sv,  "remove"sv,  "socket"sv,
                                    "getattr"sv, "globals"sv, "mainModule"sv};

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A name as code calls it (os.system, child_process), not a sentence split over two lines.
bool is_name(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return is_identifier_char(c) || c == '.'; });
}

// Whether the text at `at` lies inside a quoted string of its line (awk's print "operating
// system", a message that mentions unlink): a word there is data, not a call.
bool in_quotes(std::string_view text, std::size_t at) {
  const std::size_t line = text.rfind('\n', at);
  char quote = 0;
  for (std::size_t i = line == std::string_view::npos ? 0 : line + 1; i < at; ++i) {
    const char c = text[i];
    if (quote != 0 && c == '\\') {
      ++i;
    } else if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (c == quote) {
      quote = 0;
    }
  }
  return quote != 0;
}

// Whether `word` stands in the text as a whole word outside quotes, followed (after blanks, when
// `then` is not empty) by one of the characters of `then`.
bool has_word(std::string_view text, std::string_view word, std::string_view then = {}) {
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    if (at > 0 && is_identifier_char(text[at - 1])) continue;
    if (in_quotes(text, at)) continue;
    std::size_t after = at + word.size();
    if (after < text.size() && is_identifier_char(text[after])) continue;
    if (then.empty()) return true;
    const std::size_t blanks_start = after;
    while (after < text.size() && is_blank(text[after])) ++after;
    if (after > blanks_start && after < text.size() && then.find(text[after]) != std::string_view::npos) return true;
  }
  return false;
}

// One piece of a joined name: a quoted literal, or chr(N) / fromCharCode(N).
std::optional<std::string> read_piece(std::string_view text, std::size_t& at) {
  if (at >= text.size()) return std::nullopt;
  const char quote = text[at];
  if (quote == '\'' || quote == '"') {
    std::string value;
    std::size_t i = at + 1;
    for (; i < text.size() && text[i] != quote && text[i] != '\n'; ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      value += text[i];
    }
    if (i >= text.size() || text[i] != quote) return std::nullopt;
    at = i + 1;
    // 'metsys'[::-1]: the text reversed.
    if (text.substr(at).starts_with("[::-1]")) {
      value.assign(value.rbegin(), value.rend());
      at += 6;
    }
    return value;
  }
  for (const std::string_view call : {"chr("sv, "fromCharCode("sv}) {
    if (!text.substr(at).starts_with(call)) continue;
    std::size_t i = at + call.size();
    int code = 0;
    const std::size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && code < 0x110000) code = code * 10 + (text[i++] - '0');
    if (i == digits || i >= text.size() || text[i] != ')' || code <= 0 || code > 127) return std::nullopt;
    at = i + 1;
    return std::string(1, static_cast<char>(code));
  }
  return std::nullopt;
}

// Passes over what joins two pieces: blanks, then "+" or "." (or nothing: Python joins adjacent
// literals), then blanks.
bool skip_joiner(std::string_view text, std::size_t& at) {
  std::size_t i = at;
  while (i < text.size() && is_blank(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '.')) ++i;
  while (i < text.size() && is_blank(text[i])) ++i;
  if (i == at) return false;
  at = i;
  return true;
}

} // namespace

bool deletes_files_in_other_words(std::string_view text) {
  for (const std::string_view word : kDeletingWords)
    if (has_word(text, word)) return true;
  return contains_any(text, kDeletingCalls);
}

bool runs_commands_in_other_words(std::string_view text) {
  if (contains_any(text, kCommandCalls) || contains_any(text, kQuotedCommands)) return true;
  for (const std::string_view word : kCommandWords)
    if (has_word(text, word, kArgumentStarts)) return true;
  return false;
}

bool connects_in_other_words(std::string_view text) { return contains_any(text, kConnectingCalls); }

bool builds_call_from_pieces(std::string_view text) {
  for (std::size_t start = 0; start < text.size(); ++start) {
    const char c = text[start];
    if (c != '\'' && c != '"' && c != 'c' && c != 'f') continue;
    std::size_t at = start;
    auto piece = read_piece(text, at);
    if (!piece) continue;
    std::string joined = std::move(*piece);
    int pieces = 1;
    std::size_t next = at;
    while (skip_joiner(text, next)) {
      std::size_t after = next;
      auto more = read_piece(text, after);
      if (!more) break;
      joined += *more;
      ++pieces;
      next = at = after;
    }
    const bool reversed = text.substr(start, at - start).find("[::-1]") != std::string_view::npos;
    if ((pieces > 1 || reversed) && is_name(joined) && (joined == "os" || contains_any(joined, kBuiltNames)))
      return true;
    // Go on after the literal, not inside it.
    if (at > start) start = at - 1;
  }
  return false;
}

} // namespace velmo::guard
