// The folders whose files pages may load through the asset scheme ("asset://localhost/" and the
// percent-encoded absolute path). Nothing is admitted until the set-up step admits a folder. A
// folder is pinned when it is admitted (held open), and a file is opened below that handle one
// name at a time without following any link, so neither a link inside the folder nor a folder
// swapped for a link later reaches anything outside it.
#pragma once

#include "common/result.hpp"
#include "common/unique_fd.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace desktop::gtk {

class AssetScope {
 public:
  // Admits the folder and everything below it, at any depth. Fails when the path is not
  // absolute, or is not a folder that can be opened (a link in its place is refused).
  [[nodiscard]] velmo::Status allow_folder(const std::filesystem::path& folder);

  // The regular file that an asset address stands for, opened for reading, when the scope admits
  // it: `url_path` is the address's path ("/%2Fhome%2Fu%2Fa.png"). Fails with the reason otherwise
  // (malformed, not admitted, not found, a link, not a regular file).
  [[nodiscard]] velmo::Result<velmo::UniqueFd> open(std::string_view url_path) const;

 private:
  struct Folder {
    std::filesystem::path path;            // as admitted, and its resolved form
    std::shared_ptr<velmo::UniqueFd> handle;  // the folder itself, held open
  };
  mutable std::mutex m_mutex;
  std::vector<Folder> m_folders;
};

} // namespace desktop::gtk
