#include "agent/guard/segment_check.hpp"

namespace velmo::guard {

Findings check_segment(const Segment&, StdinSource&, ShellState&) { return {}; }
std::optional<std::pair<std::string_view, std::string_view>> parse_assignment(std::string_view) { return std::nullopt; }
bool looks_like_path(std::string_view) { return false; }
bool has_pattern_option(std::span<const std::string>) { return false; }
bool mentions_downloader(std::string_view) { return false; }

} // namespace velmo::guard
