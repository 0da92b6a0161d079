// The built-in terminals that are open now.
#pragma once

#include "guarded/guarded.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace velmo {

// One terminal on its pseudo-terminal; defined with the terminals.
struct OpenTerminal;

// The process id of the terminal's shell, when it is known. The terminals are not built yet, so
// none can be open; until they are, no shell is known and no terminal is examined.
inline std::optional<int> terminal_shell_pid(const OpenTerminal& terminal) {
  (void)terminal;
  return std::nullopt;
}

// The shared state object, registered at start with no terminal.
class Terminals {
 public:
  // A new terminal's id: the previous one plus 1, so the first is 1.
  std::uint32_t next_id() { return m_last_id.fetch_add(1) + 1; }

  void add(std::uint32_t id, std::shared_ptr<OpenTerminal> terminal) { (*m_open.lock())[id] = std::move(terminal); }
  std::shared_ptr<OpenTerminal> find(std::uint32_t id) {
    auto open = m_open.lock();
    auto found = open->find(id);
    return found == open->end() ? nullptr : found->second;
  }
  // Takes the terminal out of the table; none when there was no such terminal.
  std::shared_ptr<OpenTerminal> remove(std::uint32_t id) {
    auto open = m_open.lock();
    auto found = open->find(id);
    if (found == open->end()) return nullptr;
    auto terminal = std::move(found->second);
    open->erase(found);
    return terminal;
  }
  std::vector<std::shared_ptr<OpenTerminal>> all() {
    std::vector<std::shared_ptr<OpenTerminal>> out;
    for (const auto& [id, terminal] : *m_open.lock()) out.push_back(terminal);
    return out;
  }

 private:
  Guarded<std::map<std::uint32_t, std::shared_ptr<OpenTerminal>>> m_open;
  std::atomic<std::uint32_t> m_last_id{0};
};

}  // namespace velmo
