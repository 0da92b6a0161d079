// The agent's browser state.
#include "agent/browser/browser.hpp"

namespace velmo {

std::shared_ptr<Browser> make_browser(const VelmoHome& home) { return std::make_shared<Browser>(home.data_dir / "browser"); }

}  // namespace velmo
