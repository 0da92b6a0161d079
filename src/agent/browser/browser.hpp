// The agent's browser: its profile folder, the running browser session and when it was last used.
#pragma once

#include "guarded/guarded.hpp"

#include <chrono>
#include <filesystem>
#include <memory>

namespace velmo {

// A running browser with its DevTools connection; defined with the browser tool.
struct BrowserSession;

// The shared state object, held by a shared pointer.
struct Browser {
  std::filesystem::path profile_dir;  // "browser" in the data directory, made when first needed
  Guarded<std::shared_ptr<BrowserSession>> session;
  Guarded<std::chrono::steady_clock::time_point> last_used{std::chrono::steady_clock::now()};
};

}  // namespace velmo
