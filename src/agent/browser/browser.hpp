// The agent's browser: its profile folder, the running browser session and when it was last used.
#pragma once

#include "datadir/data_dir.hpp"
#include "guarded/guarded.hpp"

#include <chrono>
#include <filesystem>
#include <memory>

namespace velmo {

// A running browser with its DevTools connection; defined with the browser tool.
struct BrowserSession;

// The shared state object, held by a shared pointer: no session at birth, last used now.
struct Browser {
  explicit Browser(std::filesystem::path profile) : profile_dir(std::move(profile)) {}

  const std::filesystem::path profile_dir;  // made when first needed
  Guarded<std::shared_ptr<BrowserSession>> session;
  Guarded<std::chrono::steady_clock::time_point> last_used{std::chrono::steady_clock::now()};
};

// The browser of a data directory: its profile is the folder "browser" in it.
std::shared_ptr<Browser> make_browser(const VelmoHome& home);

}  // namespace velmo
