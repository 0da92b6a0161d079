// The native open, folder and save panels. Each call blocks until the user closes the panel, so
// callers run it as a blocking job, never on the main thread.
#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace desktop {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
  bool operator==(const FileFilter&) const = default;
};

struct OpenFilesDialog {
  std::string title{};
  bool multiple = false;
  std::optional<std::filesystem::path> start_folder{};
  bool operator==(const OpenFilesDialog&) const = default;
};

struct FolderDialog {
  std::string title{};
  std::optional<std::filesystem::path> start_folder{};
  bool operator==(const FolderDialog&) const = default;
};

struct SaveDialog {
  std::string title{};
  std::string file_name{};
  std::optional<std::filesystem::path> start_folder{};
  std::vector<FileFilter> filters{};
  bool operator==(const SaveDialog&) const = default;
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // The chosen local files in the panel's order; empty when cancelled.
  [[nodiscard]] virtual velmo::Result<std::vector<std::filesystem::path>> pick_files(const OpenFilesDialog& dialog) = 0;
  // The chosen folder, or none when cancelled.
  [[nodiscard]] virtual velmo::Result<std::optional<std::filesystem::path>> pick_folder(const FolderDialog& dialog) = 0;
  // The chosen destination, or none when cancelled.
  [[nodiscard]] virtual velmo::Result<std::optional<std::filesystem::path>> save_file(const SaveDialog& dialog) = 0;
};

} // namespace desktop
