// The small types that the command guard's parser, segment checks and program rules pass
// between them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmo::guard {

// One risk that a tool call would take, as the user reads it. A call's findings keep their order.
using GuardFinding = std::string;
using Findings = std::vector<GuardFinding>;

// What a simple command reads on its standard input.
struct StdinSource {
  enum class Kind {
    none,
    piped, // a producer's output whose text is not known
    file,  // an input redirection
    text,  // a known text: a here-document, a here-string, or a producer's known output
  };
  Kind kind = Kind::none;
  std::string text; // for Kind::text; for Kind::file the file's word as written

  static StdinSource known_text(std::string text) { return {Kind::text, std::move(text)}; }
  bool operator==(const StdinSource&) const = default;
};

// A simple command of a command line, as the parser cut it out.
struct Segment {
  std::string text; // trimmed, never empty
  std::optional<std::string> heredoc_body;
  bool pipe = false;   // its output goes into the next segment
  bool expand = false; // the here-document's delimiter was unquoted, so its body is expanded
  // What follows the command: '&' (run in the background), 'a' (&&), 'o' (||), '|' (a pipe),
  // 'c' (;;, ;& or ;;& ending a case item), or 0 (;, a line break, the end).
  char next = 0;

  bool operator==(const Segment& other) const {
    return text == other.text && heredoc_body == other.heredoc_body && pipe == other.pipe && expand == other.expand;
  }
};

// A word of a simple command with its quotes removed.
struct ShellWord {
  std::string text;
  bool quoted = false;         // some part of the word was quoted
  std::size_t quote_offset = 0; // where in `text` the first quoted part begins (when quoted)

  bool operator==(const ShellWord&) const = default;
};

} // namespace velmo::guard
