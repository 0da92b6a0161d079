/*
 * Finds the shell commands inside a makefile that reaches make through a stream and passes each to
 * check_command. check_streamed_makefiles takes the makefile names from the arguments, asks
 * stream_text for the contents, and has makefile_commands cut those into commands. Makefiles named
 * as ordinary files yield no findings here, and neither do arguments that name no makefile.
 */
#include "agent/guard/makefile_streams.hpp"

#include "agent/guard/segment_check.hpp"
#include "agent/guard/shell_parser.hpp"

#include <optional>

namespace velmo::guard {

namespace makefile_streams {

// Make hands the shell one $ for each $$, so pairs are halved from the left: $$$$ becomes $$. A
// single $ stays, which leaves make's own references such as $(VAR) unexpanded.
std::string unescape_dollars(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    out += text[at];
    if (text[at] == '$' && at + 1 < text.size() && text[at + 1] == '$') ++at;
  }
  return out;
}

// The signs @, - and + are instructions to make and not part of the command, and they may come in
// any mix: a tab followed by @-rm x becomes rm x.
std::string_view strip_recipe_prefix(std::string_view line) {
  while (!line.empty() && (line.front() == '@' || line.front() == '-' || line.front() == '+' || line.front() == ' ' ||
                           line.front() == '\t'))
    line.remove_prefix(1);
  return line;
}

// The makefiles that the arguments name: -f FILE, -fFILE, --file=FILE, --makefile FILE.
std::vector<std::string> makefile_arguments(std::span<const std::string> args) {
  std::vector<std::string> files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if ((arg == "-f" || arg == "--file" || arg == "--makefile") && i + 1 < args.size()) {
      files.push_back(args[++i]);
    } else if (arg.starts_with("--file=") || arg.starts_with("--makefile=")) {
      // Cuts at the first = only, so --file=a=b names a=b.
      files.push_back(arg.substr(arg.find('=') + 1));
    } else if (arg.starts_with("-f") && !arg.starts_with("--") && arg.size() > 2) {
      files.push_back(arg.substr(2));
    }
  }
  return files;
}

// The text of a makefile read from a stream; none with a stream whose text is unknown. Ordinary
// files are not streams (`is_stream` stays false).
std::optional<std::string> stream_text(std::string_view file, const StdinSource& stdin_source, const ShellState& state,
                                       bool& is_stream) {
  StdinSource stream{};
  if (file == "-" || file == "/dev/stdin" || file == "/dev/fd/0") {
    stream = stdin_source;
  } else if (file.starts_with("<(")) {
    stream = input_stream(state, file);
  } else {
    return std::nullopt;
  }
  // Together with the result this gives the caller three cases: a text, a stream that cannot be
  // read, and no stream at all. The early return above leaves the flag untouched, so it must be
  // false on entry.
  is_stream = stream.kind != StdinSource::Kind::none && stream.kind != StdinSource::Kind::file;
  if (stream.kind == StdinSource::Kind::text) return stream.text;
  return std::nullopt;
}

} // namespace makefile_streams

std::vector<std::string> makefile_commands(std::string_view text) {
  std::vector<std::string> commands;
  std::string line;
  const auto take_line = [&](std::string_view whole) {
    if (whole.starts_with('\t')) {
      commands.push_back(makefile_streams::unescape_dollars(makefile_streams::strip_recipe_prefix(whole)));
    } else if (const std::size_t colon = whole.find(':'); colon != std::string_view::npos) {
      // A recipe may follow the rule on its own line: all: ; @echo hi yields echo hi.
      const std::size_t semicolon = whole.find(';', colon);
      if (semicolon != std::string_view::npos)
        commands.push_back(makefile_streams::unescape_dollars(makefile_streams::strip_recipe_prefix(whole.substr(semicolon + 1))));
    }
    // $(shell …) runs while make reads the file, in any line.
    for (std::size_t at = whole.find("$(shell "); at != std::string_view::npos; at = whole.find("$(shell ", at + 1)) {
      // Counting parentheses finds the one that closes the call: $(shell echo $(pwd)) yields echo
      // $(pwd). An unclosed call runs to the end of the line. The search resumes just after its
      // start, so a $(shell …) nested inside is also taken by itself.
      int depth = 0;
      std::size_t end = at + 1;
      for (; end < whole.size(); ++end) {
        if (whole[end] == '(') ++depth;
        if (whole[end] == ')' && --depth == 0) break;
      }
      commands.push_back(makefile_streams::unescape_dollars(whole.substr(at + 8, end - at - 8)));
    }
  };
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view piece = text.substr(at, end - at);
    at = end + 1;
    if (piece.ends_with('\\')) { // a line continued on the next
      line.append(piece.substr(0, piece.size() - 1));
      line += ' ';
      // When the text ends right after the backslash there is no next line to join, so the
      // gathered line is taken now instead of being lost.
      if (at <= text.size()) continue;
    } else {
      line.append(piece);
    }
    take_line(line);
    line.clear();
  }
  return commands;
}

Findings check_streamed_makefiles(std::span<const std::string> args, const StdinSource& stdin_source,
                                  const ShellState& state) {
  Findings findings;
  for (const std::string& file : makefile_streams::makefile_arguments(args)) {
    bool is_stream = false;
    const auto text = makefile_streams::stream_text(file, stdin_source, state, is_stream);
    if (!text) {
      // The commands in such a stream cannot be listed, so the stream itself is reported.
      if (is_stream) findings.emplace_back("запуск скрипта из потока (… | sh)");
      continue;
    }
    for (const std::string& command : makefile_commands(*text)) {
      // Each command gets a child state made afresh from the caller's, as make runs recipe lines
      // in separate shells by default; nothing one command sets reaches the next.
      Findings more = check_command(command, child_shell_state(state));
      findings.insert(findings.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
  }
  return findings;
}

} // namespace velmo::guard
