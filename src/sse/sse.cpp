// Events that lie wholly in a received chunk are cut and read in place, as views; only the bytes
// of an unfinished event are carried over in the reader's buffer.
#include "sse/sse.hpp"

#include <algorithm>
#include <cstring>

#include <simdjson.h>

#include "common/utf8.hpp"

namespace velmo {

namespace {

std::string_view without_trailing_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// What an LF means: a line ends there, an event ends there (LF LF, or LF CR LF), or the bytes
// that decide have not arrived yet (the LF, or LF CR, is at the very end).
enum class LfMeaning { line_end, event_end, undecided };

struct Lf {
  std::size_t at;
  LfMeaning meaning;
  std::size_t next; // where the next line, or for an event end the next event, starts
};

// The first LF in `text` at or after `from`, with its meaning; nothing when there is none.
[[gnu::always_inline]] inline std::optional<Lf> next_lf(std::string_view text, std::size_t from) {
  const std::size_t size = text.size();
  const void* found = from < size ? std::memchr(text.data() + from, '\n', size - from) : nullptr;
  if (!found) return std::nullopt;
  const std::size_t lf = static_cast<const char*>(found) - text.data();
  if (lf + 1 == size) return Lf{lf, LfMeaning::undecided, lf};
  if (text[lf + 1] == '\n') return Lf{lf, LfMeaning::event_end, lf + 2};
  if (text[lf + 1] == '\r') {
    if (lf + 2 == size) return Lf{lf, LfMeaning::undecided, lf};
    if (text[lf + 2] == '\n') return Lf{lf, LfMeaning::event_end, lf + 3};
  }
  return Lf{lf, LfMeaning::line_end, lf + 1};
}

// `text` itself when it is valid UTF-8, else its repaired copy in `scratch`. Fields are read from
// the raw bytes: repairing never adds or removes an ASCII byte, so LF, CR, ":" and " " stand
// where they would in the repaired block.
std::string_view valid_text(std::string_view text, std::string& scratch) {
  if (simdjson::validate_utf8(text.data(), text.size())) return text; // the common case, checked quickly
  const std::size_t valid = valid_utf8_prefix(text);
  if (valid == text.size()) return text;
  scratch.assign(text.substr(0, valid));
  append_utf8_lossy(scratch, text.substr(valid));
  return scratch;
}

// Reads the lines of one block as views into it and hands its event, if any, to a visitor.
class BlockReader {
 public:
  explicit BlockReader(SseScratch& scratch) : m_scratch(scratch) {}

  [[gnu::always_inline]] void take_line(std::string_view line) {
    line = without_trailing_cr(line);
    // The two fields that nearly every line holds, named without a search for the colon.
    if (line.starts_with("data:")) return add_data(field_value(line.substr(5)));
    if (line.starts_with("event:")) {
      m_event = field_value(line.substr(6));
      return;
    }
    if (line.empty() || line.front() == ':') return;
    const std::size_t colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    const std::string_view value =
        colon == std::string_view::npos ? std::string_view() : field_value(line.substr(colon + 1));
    if (field == "data") {
      add_data(value);
    } else if (field == "event") {
      m_event = value;
    }
  }

  // A field's value: what follows its colon, without one space after it.
  static std::string_view field_value(std::string_view value) {
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return value;
  }

  // Text inside `checked` is known to be valid UTF-8 and is not checked again. Views into it
  // begin and end at ASCII bytes (field separators and line ends), so they are valid too.
  void set_checked(std::string_view checked) { m_checked = checked; }

  // Ends the block: a block with data yields its event; one without yields nothing.
  void finish(const SseVisitor& visit) {
    if (m_data_values > 0) {
      const std::string_view data = m_data_values == 1 ? m_data : std::string_view(m_scratch.joined_data);
      std::optional<std::string_view> event;
      if (m_event) event = checked_text(*m_event, m_scratch.repaired_event);
      visit(checked_text(data, m_scratch.repaired_data), event);
    }
    m_event.reset();
    m_data_values = 0;
  }

  // Splits a whole block at every LF and ends it.
  void read_block(std::string_view block, const SseVisitor& visit) {
    while (true) {
      const std::size_t lf = block.find('\n');
      take_line(block.substr(0, lf));
      if (lf == std::string_view::npos) break;
      block.remove_prefix(lf + 1);
    }
    finish(visit);
  }

 private:
  // The only data value stays a view; a second one joins them in the scratch space.
  void add_data(std::string_view value) {
    if (m_data_values == 0) {
      m_data = value;
    } else {
      if (m_data_values == 1) m_scratch.joined_data.assign(m_data);
      m_scratch.joined_data += '\n';
      m_scratch.joined_data.append(value);
    }
    ++m_data_values;
  }

  std::string_view checked_text(std::string_view text, std::string& scratch) const {
    const auto* begin = m_checked.data();
    if (begin && text.data() >= begin && text.data() + text.size() <= begin + m_checked.size()) return text;
    return valid_text(text, scratch);
  }

  SseScratch& m_scratch;
  std::string_view m_checked;
  std::optional<std::string_view> m_event;
  std::string_view m_data;
  std::size_t m_data_values = 0;
};

// The first event end in `text`; without one, where the search is to go on once more bytes
// follow: the end, or an LF whose meaning they decide.
struct EventEndSearch {
  std::optional<Lf> end;
  std::size_t stop = 0;
};

EventEndSearch find_event_end(std::string_view text) {
  std::size_t pos = 0;
  while (true) {
    const std::optional<Lf> lf = next_lf(text, pos);
    if (!lf) return {std::nullopt, text.size()};
    if (lf->meaning == LfMeaning::undecided) return {std::nullopt, lf->at};
    if (lf->meaning == LfMeaning::event_end) return {lf, 0};
    pos = lf->next;
  }
}

// The meaning of the LF (or LF CR) that waits at the end of the buffer, now that `chunk` (not
// empty) follows it; for an event end, `next` is where the next event starts in `chunk`.
Lf held_lf(const SseReader& reader, std::string_view chunk) {
  const std::size_t held = reader.buffer.size() - reader.scan_offset; // 1 or 2 bytes
  char joint[4];
  const std::size_t from_chunk = std::min<std::size_t>(chunk.size(), 2);
  std::memcpy(joint, reader.buffer.data() + reader.scan_offset, held);
  std::memcpy(joint + held, chunk.data(), from_chunk);
  Lf lf = *next_lf(std::string_view(joint, held + from_chunk), 0);
  if (lf.meaning == LfMeaning::event_end) lf.next -= held;
  return lf;
}

// The buffer holds the start of an event. Looks for its end where the buffer meets `chunk` and
// then in `chunk`; when it is there, hands that event over, empties the buffer and returns where
// the rest of `chunk` starts. Otherwise `chunk` joins the buffer and nothing is returned.
std::optional<std::size_t> complete_buffered_event(SseReader& reader, std::string_view chunk, BlockReader& block,
                                                   const SseVisitor& visit) {
  if (chunk.empty()) return std::nullopt;
  std::string& buffer = reader.buffer;
  std::size_t block_end = reader.scan_offset; // where the block ends if the held LF ends it
  std::optional<std::size_t> rest;
  if (reader.scan_offset < buffer.size()) {
    const Lf lf = held_lf(reader, chunk);
    if (lf.meaning == LfMeaning::undecided) {
      buffer.append(chunk);
      return std::nullopt;
    }
    if (lf.meaning == LfMeaning::event_end) rest = lf.next;
  }
  if (!rest) {
    const EventEndSearch search = find_event_end(chunk);
    if (!search.end) {
      reader.scan_offset = buffer.size() + search.stop;
      buffer.append(chunk);
      return std::nullopt;
    }
    block_end = buffer.size() + search.end->at;
    buffer.append(chunk.substr(0, search.end->at));
    rest = search.end->next;
  }
  block.read_block(std::string_view(buffer).substr(0, block_end), visit);
  buffer.clear();
  reader.scan_offset = 0;
  return rest;
}

// Cuts the events that lie wholly in `chunk` from `from` on, reading their lines as they are
// found, and keeps the unfinished tail in the (empty) buffer.
void cut_events(SseReader& reader, std::string_view chunk, std::size_t from, BlockReader& block,
                const SseVisitor& visit) {
  std::size_t event_start = from;
  std::size_t line_start = from;
  std::size_t stop = chunk.size();
  // The events cut here lie before the chunk's last LF: one check of that span spares one per
  // event. A chunk that ends inside a character leaves it out; one that is not UTF-8 is checked
  // event by event.
  const std::size_t last_lf = chunk.rfind('\n');
  if (last_lf != std::string_view::npos && last_lf > from) {
    const std::string_view events = chunk.substr(from, last_lf - from);
    if (simdjson::validate_utf8(events.data(), events.size())) block.set_checked(events);
  }
  while (true) {
    const std::optional<Lf> lf = next_lf(chunk, line_start);
    if (!lf) break;
    if (lf->meaning == LfMeaning::undecided) {
      stop = lf->at;
      break;
    }
    block.take_line(chunk.substr(line_start, lf->at - line_start));
    if (lf->meaning == LfMeaning::event_end) {
      block.finish(visit);
      event_start = lf->next;
    }
    line_start = lf->next;
  }
  // The lines read of the unfinished event are read again once it is complete.
  reader.buffer.assign(chunk.substr(event_start));
  reader.scan_offset = stop - event_start;
}

SseEvent to_event(std::string_view data, std::optional<std::string_view> event) {
  SseEvent out{std::string(data), std::nullopt};
  if (event) out.event.emplace(*event);
  return out;
}

// Tiny chunks mostly fall inside a line of an event under way: such a chunk costs one append,
// without the general path's set-up. Says whether `chunk` was taken so.
[[gnu::always_inline]] inline bool extend_buffered_line(SseReader& reader, std::string_view chunk) {
  if (reader.buffer.empty() || reader.scan_offset != reader.buffer.size() || chunk.size() > 16 ||
      std::find(chunk.begin(), chunk.end(), '\n') != chunk.end())
    return false;
  reader.buffer.append(chunk);
  reader.scan_offset = reader.buffer.size();
  return true;
}

// Out of line, so that the tiny-chunk path stays short.
[[gnu::noinline]] void feed_general(SseReader& reader, std::string_view chunk, const SseVisitor& visit) {
  BlockReader block(reader.scratch);
  std::size_t from = 0;
  if (!reader.buffer.empty()) {
    const std::optional<std::size_t> rest = complete_buffered_event(reader, chunk, block, visit);
    if (!rest) return;
    from = *rest;
  }
  cut_events(reader, chunk, from, block, visit);
}

} // namespace

void sse_feed(SseReader& reader, std::string_view chunk, SseVisitor visit) {
  if (!extend_buffered_line(reader, chunk)) feed_general(reader, chunk, visit);
}

std::vector<SseEvent> sse_feed(SseReader& reader, std::string_view chunk) {
  std::vector<SseEvent> events;
  if (extend_buffered_line(reader, chunk)) return events;
  feed_general(reader, chunk, [&](std::string_view data, std::optional<std::string_view> event) {
    events.push_back(to_event(data, event));
  });
  return events;
}

void sse_finish(SseReader& reader, SseVisitor visit) {
  const std::string rest = std::move(reader.buffer);
  reader.buffer.clear();
  reader.scan_offset = 0;
  BlockReader(reader.scratch).read_block(rest, visit);
}

std::optional<SseEvent> sse_finish(SseReader& reader) {
  std::optional<SseEvent> last;
  sse_finish(reader,
             [&](std::string_view data, std::optional<std::string_view> event) { last = to_event(data, event); });
  return last;
}

std::optional<SseEvent> parse_sse_event(std::string_view block) {
  SseScratch scratch;
  std::optional<SseEvent> parsed;
  BlockReader(scratch).read_block(
      block, [&](std::string_view data, std::optional<std::string_view> event) { parsed = to_event(data, event); });
  return parsed;
}

} // namespace velmo
