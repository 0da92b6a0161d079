// The kind of office document a path names: the office module's, under the tools' names.
#pragma once

#include "agent/office/office_kind.hpp"

namespace velmo::tools {

using office::office_kind;
using office::office_kind_label;
using office::office_kind_name;
using office::OfficeKind;

}  // namespace velmo::tools
