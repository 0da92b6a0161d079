#include "agent/office/package.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <set>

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

namespace {

// 1980-01-01 00:00:00 as a DOS date and time, the earliest an entry can carry; set as is, so the
// machine's time zone does not move it.
constexpr zip_uint16_t kZipDosDate = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kZipDosTime = 0;
constexpr zip_uint32_t kZipDeflateLevel = 6;

std::string zip_error_message(zip_error_t* error) { return zip_error_strerror(error); }

// The bytes a finished in-memory archive holds.
Result<std::string> written_archive_bytes(zip_source_t* source) {
  if (zip_source_open(source) < 0) return fail(zip_error_message(zip_source_error(source)));
  std::string bytes;
  char buffer[65536];
  zip_int64_t n = 0;
  while ((n = zip_source_read(source, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
  std::string error = n < 0 ? zip_error_message(zip_source_error(source)) : std::string();
  zip_source_close(source);
  if (n < 0) return fail(std::move(error));
  return bytes;
}

Status add_package_part(zip_t* archive, const PackagePart& part) {
  zip_source_t* data = zip_source_buffer(archive, part.content.data(), part.content.size(), 0);
  if (!data) return fail(zip_strerror(archive));
  zip_int64_t index = zip_file_add(archive, part.name.c_str(), data, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(data);
    return fail(zip_strerror(archive));
  }
  auto entry = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, entry, ZIP_CM_DEFLATE, kZipDeflateLevel) < 0 ||
      zip_file_set_dostime(archive, entry, kZipDosTime, kZipDosDate, 0) < 0)
    return fail(zip_strerror(archive));
  return {};
}

}  // namespace

Result<std::string> write_office_file(const PackageParts& parts) {
  std::set<std::string_view> names;
  for (const PackagePart& part : parts) {
    if (!names.insert(part.name).second) return fail(fmt::format("Duplicate filename: {}", part.name));
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!source) {
    std::string text = zip_error_message(&error);
    zip_error_fini(&error);
    return fail(std::move(text));
  }
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> owned(source, &zip_source_free);
  zip_t* archive = zip_open_from_source(source, ZIP_TRUNCATE, &error);
  if (!archive) {
    std::string text = zip_error_message(&error);
    zip_error_fini(&error);
    return fail(std::move(text));
  }
  zip_error_fini(&error);
  // The archive gives the source back on close; the source must outlive it to be read.
  zip_source_keep(source);
  for (const PackagePart& part : parts) {
    if (Status added = add_package_part(archive, part); !added) {
      zip_discard(archive);
      return fail(added.error());
    }
  }
  if (zip_close(archive) < 0) {
    std::string text = zip_strerror(archive);
    zip_discard(archive);
    return fail(std::move(text));
  }
  return written_archive_bytes(source);
}

}  // namespace velmo::office
