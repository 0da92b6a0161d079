// Running tasks registered by a key (a request id, a message id): at most one per key, each with
// the handle that stops it and the number of the call that registered it. A newer call under the
// same key stops the older task and takes its place; the older one, ending later, removes only
// its own entry, never its successor's.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace velmo {

// One registered task: the number of the call that registered it and what stops it (anything
// with request_stop(): a std::stop_source, a task handle).
template <class Handle>
struct RunEntry {
  std::uint64_t generation = 0;
  Handle handle;
};

template <class Handle>
class BasicRunRegistry {
 public:
  BasicRunRegistry() = default;
  BasicRunRegistry(const BasicRunRegistry&) = delete;
  BasicRunRegistry& operator=(const BasicRunRegistry&) = delete;

  // Registers the task stopped by `handle` under `key` and answers the call's number; a task that
  // was registered under the key before is stopped.
  std::uint64_t start(const std::string& key, Handle handle) {
    const std::uint64_t generation = m_next_generation.fetch_add(1);
    std::optional<Handle> replaced;
    {
      std::lock_guard lock(m_mutex);
      auto found = m_entries.find(key);
      if (found == m_entries.end()) {
        m_entries.emplace(key, RunEntry<Handle>{generation, std::move(handle)});
      } else {
        replaced.emplace(std::exchange(found->second.handle, std::move(handle)));
        found->second.generation = generation;
      }
    }
    if (replaced) replaced->request_stop();
    return generation;
  }

  // The task of call `generation` has ended: its entry goes, unless a newer call took its place.
  void finish(const std::string& key, std::uint64_t generation) {
    std::optional<RunEntry<Handle>> gone;  // dropped after the lock, whatever the handle holds
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(key);
    if (found != m_entries.end() && found->second.generation == generation) {
      gone.emplace(std::move(found->second));
      m_entries.erase(found);
    }
  }

  // Stops and removes the task under `key`; false when there was none.
  bool cancel(const std::string& key) {
    std::optional<Handle> stopped;
    {
      std::lock_guard lock(m_mutex);
      auto found = m_entries.find(key);
      if (found == m_entries.end()) return false;
      stopped.emplace(std::move(found->second.handle));
      m_entries.erase(found);
    }
    stopped->request_stop();
    return true;
  }

  // The number of the call registered under `key`, if any.
  std::optional<std::uint64_t> generation(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(key);
    if (found == m_entries.end()) return std::nullopt;
    return found->second.generation;
  }

  bool empty() const {
    std::lock_guard lock(m_mutex);
    return m_entries.empty();
  }

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, RunEntry<Handle>, std::less<>> m_entries;
  std::atomic<std::uint64_t> m_next_generation{0};
};

// Tasks stopped through a stop source of their own.
using RunRegistry = BasicRunRegistry<std::stop_source>;

}  // namespace velmo
