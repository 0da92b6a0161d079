// The XML reader over every part of the fixture documents: each event read again from its own
// offsets (inside the same open elements) is the same event, and damaged copies of the parts
// (bytes flipped, cut, repeated) end every run with offsets rising inside the input.
#include "agent/office/package.hpp"
#include "agent/office/xml_reader.hpp"

#include "office_fixtures.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace velmo::office {
namespace {

// One XML part with its text. The name has the form "file:part" and serves only to tell in a
// failure message which part was read.
struct Part {
  std::string name;
  std::string xml;
};

// Every XML part of every package among the fixtures.
std::vector<Part> fixture_parts() {
  std::vector<Part> parts;
  for (const auto& entry : std::filesystem::directory_iterator(testing::fixture_dir())) {
    std::string extension = entry.path().extension().string();
    if (extension != ".docx" && extension != ".xlsx" && extension != ".pptx") continue;
    auto package = open_office_package(testing::read_bytes(entry.path()));
    // A file that does not open as a package is passed over without a failure; the minimum number
    // of parts in the first test notices if too many are lost.
    if (!package) continue;
    for (const std::string& name : package_entry_names(*package)) {
      if (!name.ends_with(".xml") && !name.ends_with(".rels")) continue;
      if (auto xml = read_package_part(*package, name))
        parts.push_back({entry.path().filename().string() + ":" + name, std::move(*xml)});
    }
  }
  return parts;
}

// True if `a` is `b` moved right by `shift` bytes, with the kind, name, tag and text all equal.
bool same_event(const XmlEvent& a, const XmlEvent& b, std::size_t shift) {
  return a.kind == b.kind && a.begin == b.begin + shift && a.end == b.end + shift && a.name == b.name &&
         a.tag == b.tag && a.text == b.text;
}

TEST(XmlReaderPeers, EveryEventReadsTheSameFromItsOwnOffsets) {
  std::vector<Part> parts = fixture_parts();
  // Without a lower bound the test would pass on an empty fixture folder.
  ASSERT_GT(parts.size(), 20u);
  std::size_t checked = 0;
  for (const Part& part : parts) {
    XmlReader reader(part.xml);
    std::vector<std::string_view> open;
    for (XmlEvent event = reader.next(); event.kind != XmlEventKind::end_of_file; event = reader.next()) {
      ASSERT_NE(event.kind, XmlEventKind::error) << part.name << ": " << event.text;
      std::string prefix;
      // Opens every element around the event again, without attributes. An end tag read alone
      // would have nothing to close.
      for (std::string_view name : open) prefix += "<" + std::string(name) + ">";
      std::string again = prefix + part.xml.substr(event.begin, event.end - event.begin);
      XmlReader alone(again);
      // Moves the second reader past the prefix, one start tag for each open element, so that its
      // next event is the one to compare.
      for (std::size_t i = 0; i < open.size(); ++i) ASSERT_EQ(alone.next().kind, XmlEventKind::start_tag);
      XmlEvent reread = alone.next();
      // Offsets are first counted from the event's own start. An event at 500 to 504 becomes 0 to
      // 4, and behind a prefix of 30 bytes it must be read at 30 to 34.
      XmlEvent shifted = event;
      shifted.begin -= event.begin;
      shifted.end -= event.begin;
      ASSERT_TRUE(same_event(reread, shifted, prefix.size()))
          << part.name << " at " << event.begin << ": " << part.xml.substr(event.begin, event.end - event.begin);
      // The stack changes only after the comparison, so an end tag is read again while its element
      // is still open.
      if (event.kind == XmlEventKind::start_tag) open.push_back(event.name);
      if (event.kind == XmlEventKind::end_tag) open.pop_back();
      ++checked;
    }
  }
  EXPECT_GT(checked, 1000u);
}

// Reads `xml` to its end; offsets must rise and stay inside it, and the end must repeat.
void expect_orderly_run(std::string_view xml, const std::string& what) {
  XmlReader reader(xml);
  std::size_t last_end = 0;
  for (std::size_t events = 0;; ++events) {
    // Every event before the last takes at least one byte, so there can be no more of them than
    // bytes. The limit turns an endless loop into a failure.
    ASSERT_LE(events, xml.size() + 1) << what;
    XmlEvent event = reader.next();
    // Events may leave gaps between them but may not overlap.
    ASSERT_GE(event.begin, last_end) << what;
    ASSERT_LE(event.begin, event.end) << what;
    ASSERT_LE(event.end, xml.size()) << what;
    if (event.kind == XmlEventKind::end_of_file || event.kind == XmlEventKind::error) {
      // After the end or an error, another call must report the same event at the same place.
      XmlEvent again = reader.next();
      ASSERT_EQ(again.kind, event.kind) << what;
      ASSERT_EQ(again.begin, event.begin) << what;
      return;
    }
    ASSERT_GT(event.end, event.begin) << what;
    last_end = event.end;
  }
}

TEST(XmlReaderPeers, DamagedPartsEndEveryRunWithOffsetsInside) {
  std::vector<Part> parts = fixture_parts();
  // The fixed seed gives the same random numbers on every run, though which part receives them
  // depends on the order in which the folder is listed.
  std::mt19937 random(20261218);
  for (const Part& part : parts) {
    // `at` below needs a size of at least 1, because size - 1 would wrap around for 0.
    if (part.xml.empty()) continue;
    for (int round = 0; round < 40; ++round) {
      std::string xml = part.xml;
      auto at = [&](std::size_t size) { return std::uniform_int_distribution<std::size_t>(0, size - 1)(random); };
      switch (round % 3) {
        case 0:
          // Overwrites 1 to 7 bytes with the low byte of a random number; a byte may happen to
          // keep its value.
          for (int flips = 1 + round % 7; flips > 0; --flips) xml[at(xml.size())] = static_cast<char>(random());
          break;
        case 1:
          // The new length is below the old one, so at least one byte is lost, and nothing at all
          // may remain.
          xml.resize(at(xml.size()));
          break;
        case 2: {
          std::size_t from = at(xml.size());
          // Repeats 1 to 64 bytes, or fewer where the text ends sooner.
          std::size_t length = std::min<std::size_t>(1 + at(64), xml.size() - from);
          xml.insert(at(xml.size()), xml.substr(from, length));
          break;
        }
      }
      // A failed ASSERT leaves only expect_orderly_run, so the remaining rounds and parts still
      // run.
      expect_orderly_run(xml, part.name + " round " + std::to_string(round));
    }
  }
}

}  // namespace
}  // namespace velmo::office
