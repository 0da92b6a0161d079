#include "agent/tools/output_tail.hpp"

#include "common/utf8.hpp"

namespace velmo::tools {

void OutputTail::append(std::string_view text, std::uint64_t skipped) {
  if (skipped > 0) {
    // What went before the skipped bytes is no part of the tail any more.
    m_dropped += skipped + m_buffer.size();
    m_buffer.clear();
    m_start = 0;
  }
  bool cut = false;
  if (text.size() > m_cap) {
    m_dropped += m_buffer.size() + (text.size() - m_cap);
    m_buffer.clear();
    m_start = 0;
    text.remove_prefix(text.size() - m_cap);
    cut = true;
  }
  m_buffer.append(text);
  if (const std::size_t kept = m_buffer.size() - m_start; kept > m_cap) {
    m_start += kept - m_cap;
    cut = true;
  }
  // A cut inside a character leaves the rest of it out too.
  if (cut) m_start += utf8_partial_head(std::string_view(m_buffer).substr(m_start));
  // The dropped front is given back once it is as long as the tail, so each byte moves once.
  if (m_start >= m_cap) {
    m_dropped += m_start;
    m_buffer.erase(0, m_start);
    m_start = 0;
  }
}

std::string OutputTail::take() {
  std::string out(text());
  m_buffer.clear();
  m_start = 0;
  m_dropped = 0;
  return out;
}

}  // namespace velmo::tools
