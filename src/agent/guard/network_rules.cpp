#include "agent/guard/classifier_rules.hpp"

namespace velmo::guard {

std::span<const ClassifierRow> network_rule_rows() { return {}; }

} // namespace velmo::guard

namespace velmo::guard {

std::optional<GuardFinding> check_script_text(std::string_view) { return std::nullopt; }

std::optional<GuardFinding> interpreter_script_finding(std::string_view, std::string_view) { return std::nullopt; }

} // namespace velmo::guard
