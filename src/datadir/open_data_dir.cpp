/*
 * Opens the data directory on screen, creating it first if it was deleted, so the opener is handed
 * an existing folder.
 */
#include "datadir/open_data_dir.hpp"

#include "desktop/opener.hpp"
#include "storage/storage.hpp"

namespace velmo {

Status open_data_dir(const VelmoHome& home, desktop::Opener& opener) {
  std::error_code error;
  std::filesystem::create_directories(home.data_dir, error);
  if (error) return fail(io_error_text(error));
  return opener.open_path(home.data_dir);
}

}  // namespace velmo
