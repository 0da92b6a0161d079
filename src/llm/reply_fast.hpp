// The fast reader of the few stream events that make up nearly all of a long reply: text and
// reasoning pieces (and, in the Anthropic format, pings). It gives exactly the events that the
// general reader would give, or declines and leaves the event to it.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "llm/stream_event.hpp"

namespace velmo {

class FastReplyReader {
 public:
  FastReplyReader();
  ~FastReplyReader();
  FastReplyReader(const FastReplyReader&) = delete;
  FastReplyReader& operator=(const FastReplyReader&) = delete;

  // True when the event was read here and its events went to `sink`; false when the general
  // reader must read it (nothing went to `sink` then).
  bool read(bool anthropic, std::string_view data, StreamEventSink sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

} // namespace velmo
