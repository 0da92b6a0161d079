/*
 * Packs one shared list of parts into an archive and checks the bytes from two sides. The package
 * reader must give back the same names, order and contents, and Python's zipfile must see the same
 * entries with fixed metadata. Packing twice has to give identical bytes, which is why the entry
 * date may not depend on the clock or the time zone.
 */
#include "agent/office/package.hpp"
#include "runtime/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace velmo::office {
namespace {

using nlohmann::json;

// The names are deliberately not in sorted order, so a writer that sorted them would fail. The
// contents cover non-ASCII text, a long compressible run and an empty part.
const PackageParts kParts{{"b.xml", "<b>второй</b>"}, {"a/a.xml", std::string(5000, 'a')}, {"[c].xml", ""}};

TEST(WriteOfficeFile, SameBytesEveryTimeAndReadableAgain) {
  Result<std::string> first = write_office_file(kParts);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(write_office_file(kParts), first);
  Result<OfficePackage> package = open_office_package(*first);
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(package_entry_names(*package), (std::vector<std::string>{"b.xml", "a/a.xml", "[c].xml"}));
  for (const PackagePart& part : kParts) EXPECT_EQ(read_package_part(*package, part.name), part.content);
  // Deflate at work: the repeated letters take far less room than they would stored.
  EXPECT_LT(first->size(), 1000u);
}

TEST(WriteOfficeFile, NameGivenTwiceIsRefused) {
  PackageParts parts = kParts;
  parts.push_back({"a/a.xml", "again"});
  EXPECT_EQ(write_office_file(parts), Result<std::string>(fail("Duplicate filename: a/a.xml")));
}

// python's zipfile sees each entry as written: in order, Deflate, dated 1980-01-01 00:00:00 and
// without extra fields, whatever the time zone.
TEST(WriteOfficeFilePeers, EntriesAsPythonSeesThem) {
  velmo::testing::TempDir dir;
  // The zones lie on both sides of UTC, so a date passed through local time would shift away from
  // midnight in at least one of them.
  for (const char* zone : {"UTC", "Pacific/Kiritimati", "America/Los_Angeles"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    Result<std::string> bytes = write_office_file(kParts);
    ASSERT_TRUE(bytes) << bytes.error();
    velmo::testing::write_file(dir / "package.zip", *bytes);
    auto done = rt::run_collect(
        {.argv =
             {"/usr/bin/python3", "-c",
              "import sys, json, zipfile\n"
              "z = zipfile.ZipFile(sys.argv[1])\n"
              "print(json.dumps([[i.filename, i.compress_type, list(i.date_time), i.extra.hex(), z.read(i).decode()]"
              " for i in z.infolist()]))\n",
              (dir / "package.zip").string()},
         .stdout_mode = rt::Stdio::pipe,
         .stderr_mode = rt::Stdio::pipe},
        {}, {.time_limit = std::chrono::seconds(60)});
    ASSERT_TRUE(done && done->status.success()) << (done ? done->err : done.error());
    json expected = json::array();
    // 8 is the ZIP method number of Deflate, expected for the empty part too.
    for (const PackagePart& part : kParts) expected.push_back({part.name, 8, {1980, 1, 1, 0, 0, 0}, "", part.content});
    EXPECT_EQ(json::parse(done->out), expected) << zone;
  }
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace velmo::office
