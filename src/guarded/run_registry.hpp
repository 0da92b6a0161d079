// Running tasks registered by a key (a request id, a message id): at most one per key, each with
// the handle that stops it and the number of the call that registered it. A newer call under the
// same key stops the older task and takes its place; the older one, ending later, removes only
// its own entry, never its successor's.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

namespace velmo {

class RunRegistry {
 public:
  RunRegistry() = default;
  RunRegistry(const RunRegistry&) = delete;
  RunRegistry& operator=(const RunRegistry&) = delete;

  // Registers the task stopped by `stop` under `key` and answers the call's number; a task that
  // was registered under the key before is stopped.
  std::uint64_t start(const std::string& key, std::stop_source stop) {
    std::uint64_t generation = m_next_generation.fetch_add(1);
    std::stop_source replaced{std::nostopstate};
    {
      std::lock_guard lock(m_mutex);
      auto& entry = m_entries[key];
      replaced = std::exchange(entry.stop, std::move(stop));
      entry.generation = generation;
    }
    replaced.request_stop();
    return generation;
  }

  // The task of call `generation` has ended: its entry goes, unless a newer call took its place.
  void finish(const std::string& key, std::uint64_t generation) {
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(key);
    if (found != m_entries.end() && found->second.generation == generation) m_entries.erase(found);
  }

  // Stops and removes the task under `key`; false when there was none.
  bool cancel(const std::string& key) {
    std::stop_source stop{std::nostopstate};
    {
      std::lock_guard lock(m_mutex);
      auto found = m_entries.find(key);
      if (found == m_entries.end()) return false;
      stop = std::move(found->second.stop);
      m_entries.erase(found);
    }
    stop.request_stop();
    return true;
  }

  bool empty() const {
    std::lock_guard lock(m_mutex);
    return m_entries.empty();
  }

 private:
  struct Entry {
    std::uint64_t generation = 0;
    std::stop_source stop{std::nostopstate};
  };

  mutable std::mutex m_mutex;
  std::map<std::string, Entry, std::less<>> m_entries;
  std::atomic<std::uint64_t> m_next_generation{0};
};

}  // namespace velmo
