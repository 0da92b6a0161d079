// The compound commands of a command line across its simple commands: groups, subshells, loops,
// if and case blocks, and function definitions. What the shell gives a block (a redirection after
// its end, a pipe from it), the patterns of a case, a function's body and a loop's words are read
// here, so that the commands inside are checked with them.
#pragma once

#include "agent/guard/guard_paths.hpp"
#include "agent/guard/guard_types.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmo::guard {

// How many function and loop bodies one command line checks again with their arguments or
// words; beyond that a body counts only as the commands it holds, checked where it stands.
inline constexpr std::size_t kMostBodyChecks = 64;

// A for loop over words the command line spells out.
struct LoopPlan {
  std::string variable;
  std::vector<std::string> values;
  std::size_t body_begin = 0; // the segments of the body (from "do …" to before "done")
  std::size_t body_end = 0;
};

// What the blocks around one segment add to it.
struct SegmentPlan {
  std::optional<std::string> text;         // the command without the case pattern before it
  std::optional<StdinSource> block_stdin;  // from a redirection on a block that holds the segment
  bool closes_block = false;               // a block ends here: what it writes is block_output
  std::optional<std::string> block_output; // when the block's output is known
  std::optional<std::string> function_name; // a function defined here, with its body
  std::shared_ptr<const FunctionBody> function_body;
  std::optional<LoopPlan> loop; // a for loop starts here
  int subshells_opened = 0;     // ( … ) blocks that begin here: folder changes inside stay inside
  int subshells_closed = 0;     // and those that end here
};

// One plan per segment; segments outside any block get an empty plan.
std::vector<SegmentPlan> plan_blocks(std::span<const Segment> segments, const ShellState& state);

} // namespace velmo::guard
