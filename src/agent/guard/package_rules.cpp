#include "agent/guard/classifier_rules.hpp"

namespace velmo::guard {

std::span<const ClassifierRow> package_rule_rows() { return {}; }

} // namespace velmo::guard
