// The editor commands that vim and its kin (vi, ex, nvim, view) run from -c, --cmd and +cmd:
// which of them hand a command line to the shell (:!cmd, :r !cmd, :w !cmd, system('cmd')), which
// write files (:w FILE, :saveas, :redir >), and which run code of an embedded interpreter (:py).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo::guard {

struct ExCommandUse {
  std::vector<std::string> shell_commands; // command lines for a shell
  std::vector<std::string> written_files;  // as written
  // Code of an embedded interpreter: ("python3", code), ("lua", code), ("perl", code), ("ruby", code).
  std::vector<std::pair<std::string, std::string>> interpreter_code;
  bool writes_edited_files = false; // :w, :wq, :x, :wa… without a file name
};

// Reads one command text of the editor (one -c value; "|" separates commands in it).
void scan_ex_commands(std::string_view text, ExCommandUse& use);

} // namespace velmo::guard
