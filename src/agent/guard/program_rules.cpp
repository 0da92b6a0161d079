#include "agent/guard/program_rules.hpp"

namespace velmo::guard {

Findings check_program(std::string_view, std::span<const std::string>, const StdinSource&, const ShellState&) { return {}; }
std::string requote_word(std::string_view word) { return std::string(word); }
std::optional<std::size_t> find_cmd_switch(std::span<const std::string>) { return std::nullopt; }
Findings check_words_after(std::span<const std::string>, std::size_t, const ShellState&) { return {}; }
std::optional<std::string> read_script_file(const ShellState&, std::string_view) { return std::nullopt; }
Findings check_script_file(std::string_view, const ShellState&) { return {}; }

} // namespace velmo::guard
