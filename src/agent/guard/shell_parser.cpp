#include "agent/guard/shell_parser.hpp"

namespace velmo::guard {

Findings check_bash_command(std::string_view, const tools::ProjectFiles&, const std::filesystem::path&) { return {}; }
Findings check_command(std::string_view, const ShellState&) { return {}; }
std::vector<Segment> cut_segments(std::string_view) { return {}; }
std::vector<std::string> extract_substitutions(std::string_view) { return {}; }
std::vector<ShellWord> split_words(std::string_view) { return {}; }

} // namespace velmo::guard
