// Reading and writing ".window-state.json".
#include "addons/window_state.hpp"

#include "common/read_json.hpp"
#include "storage/storage.hpp"
#include "storage/stored_file.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace velmo {

namespace {

// An entry counts as a whole or not at all: the four numbers must be present as integers, while
// the flags may be missing. {"x":10,"y":20,"width":800,"height":600} gives a decorated window that
// is neither maximized nor fullscreen; adding "maximized":1 rejects it, as 1 is not a boolean.
std::optional<SavedWindow> read_entry(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  SavedWindow window;
  auto number = [&](const char* key, int& out) {
    auto found = entry.find(key);
    if (found == entry.end() || !found->is_number_integer()) return false;
    out = found->get<int>();
    return true;
  };
  auto flag = [&](const char* key, bool& out) {
    auto found = entry.find(key);
    // A missing flag keeps the default from SavedWindow, so `decorated` stays true.
    if (found == entry.end()) return true;
    if (!found->is_boolean()) return false;
    out = found->get<bool>();
    return true;
  };
  if (!number("x", window.x) || !number("y", window.y) || !number("width", window.width) ||
      !number("height", window.height))
    return std::nullopt;
  if (!flag("maximized", window.maximized) || !flag("fullscreen", window.fullscreen) ||
      !flag("decorated", window.decorated))
    return std::nullopt;
  // Only the size is range-checked; x and y may be zero or negative.
  if (window.width <= 0 || window.height <= 0) return std::nullopt;
  return window;
}

} // namespace

WindowStateStore::WindowStateStore(std::filesystem::path file, std::vector<std::string> excluded)
    : m_file(std::move(file)), m_excluded(std::move(excluded)) {
  auto read = read_stored_file(m_file, kStateFileMaxBytes, FinalLink::no_follow);
  if (!read || !*read) return;
  auto parsed = read_json(**read, {.max_bytes = kStateFileMaxBytes});
  if (!parsed) return;
  const nlohmann::json& stored = parsed->value;
  if (!stored.is_object()) return;
  for (const auto& [label, entry] : stored.items()) {
    // Entries skipped here or by read_entry never enter the map, so the next save() drops them
    // from the file too.
    if (is_excluded(label)) continue;
    if (auto window = read_entry(entry)) m_windows[label] = *window;
  }
}

// The match is exact and case-sensitive. No lock is needed, since m_excluded does not change after
// construction.
bool WindowStateStore::is_excluded(std::string_view label) const {
  return std::find(m_excluded.begin(), m_excluded.end(), label) != m_excluded.end();
}

std::optional<SavedWindow> WindowStateStore::find(std::string_view label) const {
  if (is_excluded(label)) return std::nullopt;
  std::lock_guard lock(m_mutex);
  auto found = m_windows.find(label);
  if (found == m_windows.end()) return std::nullopt;
  // Returns a copy, so the caller holds nothing inside the map once the lock is released.
  return found->second;
}

// Changes memory only; the file follows at the next save().
void WindowStateStore::update(const std::string& label, const SavedWindow& window) {
  if (is_excluded(label)) return;
  std::lock_guard lock(m_mutex);
  m_windows[label] = window;
}

Status WindowStateStore::save() const {
  // Starts as an object so that an empty map is written as {} and not as null.
  nlohmann::json stored = nlohmann::json::object();
  {
    // The lock covers only the copying, so find() and update() do not wait for the disk.
    std::lock_guard lock(m_mutex);
    for (const auto& [label, w] : m_windows) {
      // These keys must match the ones read_entry looks up.
      stored[label] = {{"x", w.x},           {"y", w.y},
                       {"width", w.width},   {"height", w.height},
                       {"maximized", w.maximized}, {"fullscreen", w.fullscreen},
                       {"decorated", w.decorated}};
    }
  }
  std::error_code error;
  std::filesystem::create_directories(m_file.parent_path(), error);
  if (error) return fail(fmt::format("{}: {}", m_file.parent_path().string(), error.message()));
  auto written = atomic_write(m_file, pretty_json(stored), false);
  if (!written) return fail(fmt::format("{}: {}", m_file.string(), io_error_text(written.error())));
  return {};
}

} // namespace velmo
