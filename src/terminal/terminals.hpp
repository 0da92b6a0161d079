// The built-in terminals that are open now.
#pragma once

#include "guarded/guarded.hpp"

#include <cstdint>
#include <map>
#include <memory>

namespace velmo {

// One terminal on its pseudo-terminal; defined with the terminals.
struct OpenTerminal;

// The shared state object, registered at start with no terminal.
struct Terminals {
  Guarded<std::map<std::uint32_t, std::shared_ptr<OpenTerminal>>> open;
  // A new terminal's id is the previous value plus 1, so the first is 1.
  Atomic<std::uint32_t> next_id{0};
};

}  // namespace velmo
