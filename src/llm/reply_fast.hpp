// The fast reader of the stream events that make up nearly all of a long reply: text and
// reasoning pieces, the starts and stops of text, thinking and tool blocks, signature and
// tool-input pieces, tool-call pieces and the end marker (and, in the Anthropic format, pings).
// It reads an event into steps that give exactly what the general reader would give, or
// declines and leaves the event to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace velmo {

// One thing an event does to the reply. Its texts are views that stay valid until the reader
// reads the next event.
struct FastStep {
  enum class Kind : unsigned char {
    text,            // a Delta of `text`
    reasoning,       // a Reasoning of `text`
    open_block,      // a content block `index` of kind `text` opens, with `id`, `name`, `signature`
    close_block,     // content block `index` ends
    signature_piece, // `text` joins the signature of block `index`, if open
    input_piece,     // `text` joins the tool input of block `index`, if open
    tool_call,       // a piece of tool call `index`: `id`, `name` (each when not empty), `text` joins its arguments
    stop_reason,     // the stop reason is `text`
    finish,          // the reply ends
  };
  Kind kind;
  bool empty_input = false; // open_block: the block came with the input {}
  std::uint64_t index = 0;
  std::string_view text;
  std::string_view id;
  std::string_view name;
  std::string_view signature;
};

class FastReplyReader {
 public:
  FastReplyReader();
  ~FastReplyReader();
  FastReplyReader(const FastReplyReader&) = delete;
  FastReplyReader& operator=(const FastReplyReader&) = delete;

  // True when the event was read here, its steps in `steps()`, in order; false when the general
  // reader must read it.
  bool read(bool anthropic, std::string_view data);
  const std::vector<FastStep>& steps() const { return m_steps; }

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
  std::vector<FastStep> m_steps;
};

} // namespace velmo
