#include "agent/guard/classifier_rules.hpp"

namespace velmo::guard {

std::span<const ClassifierRow> git_curl_rule_rows() { return {}; }

} // namespace velmo::guard
