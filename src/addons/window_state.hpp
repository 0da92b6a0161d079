// The saved geometry of the windows: ".window-state.json" in the application's own folder. Size
// and position are in the desktop's logical pixels, as GTK places windows; the visibility is
// never kept. Windows named in the exclusions are neither saved nor restored.
#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

struct SavedWindow {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool fullscreen = false;
  bool decorated = true;
  bool operator==(const SavedWindow&) const = default;
};

class WindowStateStore {
 public:
  // Reads the file when it is there; a missing, unreadable or malformed file starts empty (a
  // malformed entry is skipped, the others are kept).
  WindowStateStore(std::filesystem::path file, std::vector<std::string> excluded);

  const std::filesystem::path& file() const { return m_file; }
  bool is_excluded(std::string_view label) const;
  // None for an excluded window or one never saved.
  std::optional<SavedWindow> find(std::string_view label) const;
  // Ignored for an excluded window.
  void update(const std::string& label, const SavedWindow& window);
  // Writes every entry (the folder is made when missing). Fails with the file and the reason.
  [[nodiscard]] Status save() const;

 private:
  std::filesystem::path m_file;
  std::vector<std::string> m_excluded;
  mutable std::mutex m_mutex;
  std::map<std::string, SavedWindow, std::less<>> m_windows;
};

} // namespace velmo
