// The end of a call's output that is kept for the user: what the live view, the run list after a
// reload and the stored result show of a command that printed more than a person reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmo::tools {

// The bytes of a call's output the reply keeps: its last 200000, the page's figure too.
inline constexpr std::size_t kOutputTailBytes = 200000;

// The last bytes of a growing text, never starting inside a character, and how many bytes went
// before them. Appending costs in proportion to the piece, whatever has gone before.
class OutputTail {
 public:
  explicit OutputTail(std::size_t cap = kOutputTailBytes) : m_cap(cap) {}

  // Adds `text`, which `skipped` bytes left out went before.
  void append(std::string_view text, std::uint64_t skipped = 0);
  std::string_view text() const { return std::string_view(m_buffer).substr(m_start); }
  // The bytes of the whole text before `text()`.
  std::uint64_t skipped() const { return m_dropped + m_start; }
  bool empty() const { return m_start == m_buffer.size() && skipped() == 0; }
  // The kept text; the tail is empty afterwards, its skipped count 0.
  std::string take();

 private:
  std::size_t m_cap;
  std::string m_buffer;
  std::size_t m_start = 0;  // where the kept text begins in m_buffer
  std::uint64_t m_dropped = 0;
};

}  // namespace velmo::tools
