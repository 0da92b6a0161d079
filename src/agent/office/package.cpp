#include "agent/office/package.hpp"

#include <zip.h>

#include <algorithm>

namespace velmo::office {

struct OfficePackage::Impl {
  std::string bytes;  // the archive reads from here; it moves with the Impl, not with its data
  zip_t* archive = nullptr;

  ~Impl() {
    if (archive != nullptr) zip_discard(archive);
  }
};

OfficePackage::OfficePackage(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
OfficePackage::OfficePackage(OfficePackage&&) noexcept = default;
OfficePackage& OfficePackage::operator=(OfficePackage&&) noexcept = default;
OfficePackage::~OfficePackage() = default;

namespace {

constexpr const char* k_not_a_package = "файл повреждён или это не документ Office";

struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

Result<OfficePackage> open_office_package(std::string_view bytes) {
  // libzip takes no bytes at all for an empty archive; a file without even the archive's end
  // record is not one.
  if (bytes.empty()) return fail(k_not_a_package);
  auto impl = std::make_unique<OfficePackage::Impl>();
  impl->bytes.assign(bytes);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(impl->bytes.data(), impl->bytes.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return fail(k_not_a_package);
  }
  impl->archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (impl->archive == nullptr) {
    zip_source_free(source);
    return fail(k_not_a_package);
  }
  return OfficePackage(std::move(impl));
}

std::vector<std::string> package_entry_names(OfficePackage& package) {
  zip_t* archive = package.impl().archive;
  zip_int64_t count = zip_get_num_entries(archive, 0);
  std::vector<std::string> names;
  names.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    if (const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW))
      names.emplace_back(name);
  }
  return names;
}

std::optional<std::string> read_package_part(OfficePackage& package, std::string_view name, std::size_t limit) {
  zip_t* archive = package.impl().archive;
  std::string key(name);
  if (key.find('\0') != std::string::npos) return std::nullopt;
  zip_int64_t index = zip_name_locate(archive, key.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0) return std::nullopt;
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
  if (!file) return std::nullopt;
  // The stated size only sizes the buffer: the data read decides. Past it (a size stated too
  // small, or the check for the end) the reading goes on through a small buffer, so that a part
  // of the stated size is never copied to grow.
  std::size_t stated =
      (stat.valid & ZIP_STAT_SIZE) ? static_cast<std::size_t>(std::min<zip_uint64_t>(stat.size, limit)) : 0;
  std::string content(stated, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled < content.size()) {
      zip_int64_t got = zip_fread(file.get(), content.data() + filled, content.size() - filled);
      if (got < 0) return std::nullopt;
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
      continue;
    }
    if (filled >= limit) break;
    char more[16384];
    zip_int64_t got = zip_fread(file.get(), more, std::min(sizeof more, limit - filled));
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    content.append(more, static_cast<std::size_t>(got));
    filled = content.size();
  }
  content.resize(filled);
  return content;
}

}  // namespace velmo::office
