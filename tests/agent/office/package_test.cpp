// The package layer over real archives built in memory: names in archive order, exact look-up,
// the size cap and damaged data.
#include "agent/office/package.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <string>
#include <utility>
#include <vector>

namespace velmo::office {
namespace {

// A ZIP archive of the entries, in order; stored (not compressed) when `store` is set.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries, bool store = false) {
  zip_error_t error;
  zip_error_init(&error);
  // The buffer source starts empty and grows as libzip writes the archive into it.
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  // The archive takes over one reference to the buffer and drops it in zip_close. This second one
  // keeps the buffer readable afterwards, until zip_source_free below.
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  for (const auto& [name, content] : entries) {
    // The final 0 leaves ownership with the caller: libzip only borrows the bytes, so the entries
    // must stay alive until zip_close has read them.
    zip_source_t* data = zip_source_buffer(archive, content.data(), content.size(), 0);
    zip_int64_t index = zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (store) zip_set_file_compression(archive, index, ZIP_CM_STORE, 0);
  }
  // Entry data is read and the archive written only here, so the buffer must not be read back
  // earlier.
  zip_close(archive);
  std::string out;
  zip_source_open(buffer);
  zip_source_seek(buffer, 0, SEEK_END);
  out.resize(zip_source_tell(buffer));
  zip_source_seek(buffer, 0, SEEK_SET);
  zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

TEST(OfficePackage, ListsEntriesInArchiveOrderAndReadsByExactName) {
  std::string bytes = make_zip({{"word/document.xml", "<w:document/>"},
                                {"[Content_Types].xml", "<Types/>"},
                                {"a/b.xml", std::string(100000, 'x')}});
  auto package = open_office_package(bytes);
  ASSERT_TRUE(package) << package.error();
  bytes.assign(bytes.size(), '\0');  // the package keeps its own copy
  EXPECT_EQ(package_entry_names(*package),
            (std::vector<std::string>{"word/document.xml", "[Content_Types].xml", "a/b.xml"}));
  EXPECT_EQ(read_package_part(*package, "word/document.xml"), "<w:document/>");
  EXPECT_EQ(read_package_part(*package, "a/b.xml"), std::string(100000, 'x'));
  // The cap shortens a part instead of refusing it: 10 of the 100000 bytes come back.
  EXPECT_EQ(read_package_part(*package, "a/b.xml", 10), std::string(10, 'x'));
  EXPECT_EQ(read_package_part(*package, "Word/document.xml"), std::nullopt);
  EXPECT_EQ(read_package_part(*package, "/word/document.xml"), std::nullopt);
  // The view's 9 bytes are the 7 of a/b.xml, a NUL and z. Look-up through a C string would stop at
  // the NUL and wrongly find the entry.
  EXPECT_EQ(read_package_part(*package, std::string_view("a/b.xml\0z", 9)), std::nullopt);
}

TEST(OfficePackage, RefusesWhatIsNoArchiveAndReadsNothingFromADamagedEntry) {
  for (std::string bytes : {std::string("hello"), std::string(), std::string("PK\x03\x04 cut", 8)}) {
    auto package = open_office_package(bytes);
    ASSERT_FALSE(package);
    EXPECT_EQ(package.error(), "файл повреждён или это не документ Office");
  }

  const std::string content(5000, 'q');
  // Stored entries keep their bytes verbatim, so find can locate the content; Deflate would hide
  // the run of 5000 letters.
  std::string bytes = make_zip({{"good.xml", "<ok/>"}, {"bad.xml", content}}, true);
  std::size_t at = bytes.find(content);
  ASSERT_NE(at, std::string::npos);
  bytes[at + 100] = 'Z';  // the stored data no longer matches its checksum
  auto package = open_office_package(bytes);
  // Opening succeeds because the archive's directory is intact; the mismatch shows only when the
  // entry itself is read.
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(read_package_part(*package, "good.xml"), "<ok/>");
  EXPECT_EQ(read_package_part(*package, "bad.xml"), std::nullopt);
}

}  // namespace
}  // namespace velmo::office
