// Office packages (DOCX, XLSX, PPTX are ZIP archives): opening one held in memory, listing its
// entries and reading a part by its exact name.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::office {

// The most bytes read from one part; a larger part is cut there.
inline constexpr std::size_t k_max_part_bytes = 64 * 1024 * 1024;

// An open archive over its own copy of the bytes. Not for use by two threads at once.
class OfficePackage {
 public:
  struct Impl;  // the archive handle; defined where the archive library is used

  explicit OfficePackage(std::unique_ptr<Impl> impl);
  OfficePackage(OfficePackage&&) noexcept;
  OfficePackage& operator=(OfficePackage&&) noexcept;
  ~OfficePackage();

  Impl& impl() { return *m_impl; }

 private:
  std::unique_ptr<Impl> m_impl;
};

// Opens `bytes` (copied) as a ZIP archive; fails with "файл повреждён или это не документ Office"
// when they are not one.
[[nodiscard]] Result<OfficePackage> open_office_package(std::string_view bytes);

// The names of the entries, in archive order, as stored (bytes, no conversion).
std::vector<std::string> package_entry_names(OfficePackage& package);

// The content of the entry named exactly `name`, at most its first k_max_part_bytes (or `limit`)
// bytes. None when there is no such entry or it cannot be read (damaged or encrypted data, a
// checksum that does not match).
std::optional<std::string> read_package_part(OfficePackage& package, std::string_view name,
                                             std::size_t limit = k_max_part_bytes);

// One part of a package to write: its name in the archive ("word/document.xml") and its content.
struct PackagePart {
  std::string name;
  std::string content;

  bool operator==(const PackagePart&) const = default;
};

// A package's parts in the order they are written to the archive.
using PackageParts = std::vector<PackagePart>;

// The bytes of a ZIP archive holding `parts` in their order: each entry Deflate-compressed at
// level 6, dated 1980-01-01 00:00:00 whatever the machine's time zone, without ZIP64 or extra
// fields, so that the same parts always give the same bytes. Fails with "Duplicate filename: {}"
// for a name given twice, and with the archive library's own text when it fails.
[[nodiscard]] Result<std::string> write_office_file(const PackageParts& parts);

}  // namespace velmo::office
