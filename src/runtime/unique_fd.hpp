// The runtime's name of the one descriptor owner (common/unique_fd.hpp).
#pragma once

#include "common/unique_fd.hpp"

namespace rt {

using UniqueFd = velmo::UniqueFd;

} // namespace rt
