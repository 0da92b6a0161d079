// Incremental reader of text/event-stream bodies: cuts received bytes into event blocks and
// parses each block's `event` and `data` fields. What the events mean is the caller's business.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/function_ref.hpp"

namespace velmo {

struct SseEvent {
  std::string data;                 // the block's data values joined with LF
  std::optional<std::string> event; // the block's last event name, if any

  bool operator==(const SseEvent&) const = default;
};

// Working space for events that are not plain views of the received bytes (several data lines,
// or text repaired as UTF-8). Holds nothing from one call to the next.
struct SseScratch {
  std::string joined_data;
  std::string repaired_data;
  std::string repaired_event;
};

// The state of one body being read. One reader per body, owned by its caller, never shared
// between threads.
struct SseReader {
  std::string buffer;          // received and not yet consumed: the start of an unfinished event
  std::size_t scan_offset = 0; // how far into `buffer` the search for an event's end has looked
  SseScratch scratch;
};

// Receives one event as views that are valid only during the call (they point into the chunk
// being fed, the reader's buffer or its scratch space). It must not feed the same reader.
using SseVisitor = FunctionRef<void(std::string_view data, std::optional<std::string_view> event)>;

// Takes `chunk` (any size, cut anywhere) and hands each event it completes to `visit`, in body
// order. Events that lie wholly inside `chunk` are read from it in place; only the unfinished
// tail is copied into the reader.
void sse_feed(SseReader& reader, std::string_view chunk, SseVisitor visit);

// Appends `chunk` (any size, cut anywhere) and returns the events it completed, in body order.
std::vector<SseEvent> sse_feed(SseReader& reader, std::string_view chunk);

// Takes whatever is left as one last block (for a body that ended without a blank line),
// empties the reader, and hands that block's event, if it has one, to `visit`.
void sse_finish(SseReader& reader, SseVisitor visit);

// Takes whatever is left as one last block (for a body that ended without a blank line) and
// empties the reader.
std::optional<SseEvent> sse_finish(SseReader& reader);

// Parses one block, without the blank line that ended it. A block without data yields nothing.
std::optional<SseEvent> parse_sse_event(std::string_view block);

} // namespace velmo
