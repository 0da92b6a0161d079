#include "agent/guard/classifier_rules.hpp"

namespace velmo::guard {

std::span<const ClassifierRow> system_rule_rows() { return {}; }

} // namespace velmo::guard

namespace velmo::guard {

std::optional<std::string> admin_wrapped_command(std::string_view, std::span<const std::string>) { return std::nullopt; }

} // namespace velmo::guard
