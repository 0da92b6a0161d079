// Incremental reader of text/event-stream bodies: cuts received bytes into event blocks and
// parses each block's `event` and `data` fields. What the events mean is the caller's business.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

struct SseEvent {
  std::string data;                 // the block's data values joined with LF
  std::optional<std::string> event; // the block's last event name, if any

  bool operator==(const SseEvent&) const = default;
};

// The state of one body being read. One reader per body, owned by its caller, never shared
// between threads.
struct SseReader {
  std::string buffer;          // received and not yet consumed
  std::size_t scan_offset = 0; // how far into `buffer` the search for an event's end has looked
};

// Appends `chunk` (any size, cut anywhere) and returns the events it completed, in body order.
std::vector<SseEvent> sse_feed(SseReader& reader, std::string_view chunk);

// Takes whatever is left as one last block (for a body that ended without a blank line) and
// empties the reader.
std::optional<SseEvent> sse_finish(SseReader& reader);

// Parses one block, without the blank line that ended it. A block without data yields nothing.
std::optional<SseEvent> parse_sse_event(std::string_view block);

} // namespace velmo
