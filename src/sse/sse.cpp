#include "sse/sse.hpp"

#include <cstring>

#include "common/utf8.hpp"

namespace velmo {

namespace {

std::string_view without_trailing_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

} // namespace

std::vector<SseEvent> sse_feed(SseReader& reader, std::string_view chunk) {
  std::vector<SseEvent> events;
  std::string& buffer = reader.buffer;
  buffer.append(chunk);

  const std::size_t size = buffer.size();
  std::size_t event_start = 0;
  std::size_t pos = reader.scan_offset;
  auto end_event = [&](std::size_t block_end, std::size_t next_start) {
    std::string_view block(buffer.data() + event_start, block_end - event_start);
    if (auto event = parse_sse_event(block)) events.push_back(std::move(*event));
    event_start = pos = next_start;
  };

  // Each byte is searched once; only an LF (or LF CR) at the very end is looked at again on the
  // next call, because what follows it decides whether the event ends there.
  while (true) {
    const void* found = pos < size ? std::memchr(buffer.data() + pos, '\n', size - pos) : nullptr;
    if (!found) {
      pos = size;
      break;
    }
    const std::size_t lf = static_cast<const char*>(found) - buffer.data();
    if (lf + 1 == size) {
      pos = lf;
      break;
    }
    if (buffer[lf + 1] == '\n') {
      end_event(lf, lf + 2);
      continue;
    }
    if (buffer[lf + 1] == '\r') {
      if (lf + 2 == size) {
        pos = lf;
        break;
      }
      if (buffer[lf + 2] == '\n') {
        end_event(lf, lf + 3);
        continue;
      }
    }
    pos = lf + 1;
  }

  if (event_start > 0) buffer.erase(0, event_start);
  reader.scan_offset = pos - event_start;
  return events;
}

std::optional<SseEvent> sse_finish(SseReader& reader) {
  std::string rest = std::move(reader.buffer);
  reader.buffer.clear();
  reader.scan_offset = 0;
  return parse_sse_event(rest);
}

std::optional<SseEvent> parse_sse_event(std::string_view block) {
  const std::string text = utf8_lossy(block);
  std::optional<std::string> name;
  std::string data;
  bool has_data = false;

  std::string_view rest = text;
  while (true) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = without_trailing_cr(rest.substr(0, lf));
    if (!line.empty() && line.front() != ':') {
      const std::size_t colon = line.find(':');
      const std::string_view field = line.substr(0, colon);
      std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (field == "event") {
        name = std::string(value);
      } else if (field == "data") {
        if (has_data) data += '\n';
        data.append(value);
        has_data = true;
      }
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }

  if (!has_data) return std::nullopt;
  return SseEvent{std::move(data), std::move(name)};
}

} // namespace velmo
