// The folders whose files pages may load through the asset scheme ("asset://localhost/" and the
// percent-encoded absolute path). Nothing is admitted until the set-up step admits a folder; a
// file is served only when its resolved path (symbolic links followed) lies inside the resolved
// form of an admitted folder.
#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

namespace desktop::gtk {

class AssetScope {
 public:
  // Admits the folder and everything below it, at any depth. Fails when the path is not absolute.
  [[nodiscard]] velmo::Status allow_folder(const std::filesystem::path& folder);

  // The file that an asset address stands for, when the scope admits it: `url_path` is the
  // address's path ("/%2Fhome%2Fu%2Fa.png"). Fails with the reason otherwise (not found, not
  // admitted, not a regular file, malformed).
  [[nodiscard]] velmo::Result<std::filesystem::path> resolve(std::string_view url_path) const;

 private:
  mutable std::mutex m_mutex;
  std::vector<std::filesystem::path> m_folders;  // as given and in their resolved forms
};

} // namespace desktop::gtk
