// Hands URLs and files to the user's default programs (browser, mail client, file viewer).
#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <string_view>

namespace desktop {

class Opener {
 public:
  virtual ~Opener() = default;
  // Fails with the system's text when nothing could be started for the URL or the path.
  [[nodiscard]] virtual velmo::Status open_url(std::string_view url) = 0;
  [[nodiscard]] virtual velmo::Status open_path(const std::filesystem::path& path) = 0;
  // Shows the file in the file manager, selected, without opening it; where no file manager
  // offers that, opens the folder that holds it.
  [[nodiscard]] virtual velmo::Status reveal_path(const std::filesystem::path& path) = 0;
};

} // namespace desktop
