// The answer to one call from a page.
#pragma once

#include <nlohmann/json.hpp>

namespace desktop {

// One answer to a call: resolved (ok) or rejected, each with a JSON value.
struct Answer {
  bool ok = true;
  nlohmann::json value;
};

} // namespace desktop
