/*
 * Checks that an Office package can be changed in a few parts while every other entry stays as it
 * was stored. Packages are made by python or LibreOffice, go through rebuild_package or
 * finish_xlsx_edit, and are then judged twice: compare_rebuilt looks at the archives, given the
 * names that may differ and those that must be gone, and entries_of reads the texts. For workbooks
 * the tests also fix what finish_xlsx_edit does on its own: it drops the calculation chain, asks
 * for recalculation on load, and refuses parts whose markup is broken.
 */
#include "agent/office/package_rebuild.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/office/edit_support.hpp"
#include "agent/office/package.hpp"

namespace velmo::office {
namespace {

using testing::compare_rebuilt;
using testing::WorkbookLayout;

// Part name → text, for every entry of a package.
std::map<std::string, std::string> entries_of(const std::string& bytes) {
  std::map<std::string, std::string> out;
  auto package = open_office_package(bytes);
  EXPECT_TRUE(package) << (package ? "" : package.error());
  if (!package) return out;
  // A part that is listed but cannot be read becomes "?", so it still counts as present and yet
  // does not match its expected text.
  for (const std::string& name : package_entry_names(*package))
    out[name] = read_package_part(*package, name).value_or("?");
  return out;
}

TEST(PackageRebuildPeers, UntouchedEntriesKeepTheirStoredBytes) {
  velmo::testing::TempDir dir;
  // Entries of every kind python writes: deflated and stored, an old date, an extra field and a
  // comment on the entry that is replaced; the first entries stay as they are and the input is
  // large enough to live in a mapping of its own, which a wrongly freed input would lose.
  nlohmann::json entries = {
      {{"name", "word/media/image1.png"}, {"text", std::string(3 << 20, 'p')}, {"stored", true}},
      {{"name", "[Content_Types].xml"}, {"text", "<Types/>"}, {"date", {2001, 2, 3, 4, 5, 6}}},
      {{"name", "word/document.xml"},
       {"text", std::string(5000, 'x')},
       {"extra_hex", "5554050001aabbccdd"},
       {"comment", "old"}},
      {{"name", "word/comments.xml"}, {"text", "<comments/>"}},
      {{"name", "docProps/app.xml"}, {"text", std::string(300, 'y')}, {"date", {2030, 12, 31, 23, 59, 58}}},
      {{"name", "docProps/core.xml"}, {"text", "<core/>"}, {"stored", true}},
  };
  testing::run_program({"/usr/bin/python3", testing::fixture_script(), "pack", (dir / "in.zip").string()},
                       entries.dump());
  std::string input = velmo::testing::read_file(dir / "in.zip");

  // Long enough for deflate levels to differ in their output.
  std::string document = "<w:document>";
  // The changing remainder keeps the paragraphs from being all alike: the numbers run 0, 828, 643
  // and so on, below 1013.
  for (int i = 0; i < 4000; ++i)
    document += "<w:p><w:r><w:t>строка " + std::to_string(i * 7919 % 1013) + "</w:t></w:r></w:p>";
  document += "</w:document>";
  // The three replacements differ in kind: a deflated entry with an extra field and a comment, an
  // entry that was stored, and a name the package does not have.
  ReplacedParts replaced = {{"word/document.xml", document},
                            {"docProps/core.xml", "<core>stored before, deflated now</core>"},
                            {"word/absent.xml", "<x/>"}};
  // The copy has its own buffer, so it still shows the original bytes if the rebuild writes into
  // or frees those of the input.
  const std::string kept = input;
  auto out = rebuild_package(input, replaced, {"word/comments.xml"});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(input, kept) << "the caller's bytes were changed or freed";
  EXPECT_EQ(compare_rebuilt(input, *out, {"word/document.xml", "docProps/core.xml"}, {"word/comments.xml"}), "ok");
  auto read = entries_of(*out);
  EXPECT_EQ(read["word/document.xml"], document);
  EXPECT_EQ(read["docProps/core.xml"], "<core>stored before, deflated now</core>");
  // A replacement for an unknown name is not added as a new entry. count is used here because
  // operator[] would itself create the key.
  EXPECT_EQ(read.count("word/absent.xml"), 0u);

  // Nothing to change gives the package as it was.
  auto same = rebuild_package(input, {}, {});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(compare_rebuilt(input, *same, {}, {}), "ok");
}

TEST(PackageRebuildPeers, BytesThatAreNoPackageGetTheOpenersMessage) {
  auto out = rebuild_package("not a zip at all", {}, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "файл повреждён или это не документ Office");
  EXPECT_EQ(rebuild_package("", {}, {}).error(), "файл повреждён или это не документ Office");
  // These bytes begin with the signature of a ZIP entry, so a look at the first four bytes is not
  // enough to accept them.
  EXPECT_EQ(finish_xlsx_edit("PK\3\4 truncated", {}).error(), "файл повреждён или это не документ Office");
}

// An existing flag in double quotes is set to 1 where it stands; a missing one becomes the first
// attribute of calcPr. Without calcPr a new element goes in after the sheets but before extLst,
// because the workbook's schema fixes the order of its children.
TEST(PackageRebuildPeers, FinishXlsxEditDropsTheChainAndSetsRecalculation) {
  const std::string ext = "<extLst><ext uri=\"{x}\"/></extLst>";
  struct Case {
    const char* what;
    std::string after_sheets;
    bool chain;
    std::string workbook_tail;  // what follows "</sheets>" afterwards
  } cases[] = {
      {"flag off", R"(<calcPr calcId="191029" fullCalcOnLoad="0"/>)", true,
       R"(<calcPr calcId="191029" fullCalcOnLoad="1"/></workbook>)"},
      {"flag false", R"(<calcPr fullCalcOnLoad="false" calcId="5"></calcPr>)", false,
       R"(<calcPr fullCalcOnLoad="1" calcId="5"></calcPr></workbook>)"},
      {"single quotes stay", R"(<calcPr fullCalcOnLoad='0'/>)", false, R"(<calcPr fullCalcOnLoad='0'/></workbook>)"},
      {"no flag", R"(<calcPr calcId="191029"/>)", true, R"(<calcPr fullCalcOnLoad="1" calcId="191029"/></workbook>)"},
      {"no calcPr, extLst", ext, false, R"(<calcPr fullCalcOnLoad="1"/>)" + ext + "</workbook>"},
      {"no calcPr", "", true, R"(<calcPr fullCalcOnLoad="1"/></workbook>)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorkbookLayout layout{.sheets = {{"Sheet1", testing::worksheet("<sheetData/>")}},
                      .after_sheets = c.after_sheets,
                      .calc_chain = c.chain};
    std::string input = testing::workbook(layout);
    // Taken before the edit, so that the parts expected to stay can be compared with their earlier
    // text.
    auto before = entries_of(input);
    auto out = finish_xlsx_edit(input, {});
    ASSERT_TRUE(out) << out.error();
    auto after = entries_of(*out);
    // The reference stays valid through the lookups below, since std::map does not move its
    // elements when a key is added.
    const std::string& book = after["xl/workbook.xml"];
    // Starting the expected ending at "</sheets>" also shows that nothing else slipped in between
    // the sheets and calcPr.
    EXPECT_TRUE(book.ends_with("</sheets>" + c.workbook_tail)) << book;

    std::vector<std::string> replaced = {"xl/workbook.xml"};
    std::vector<std::string> removed;
    // Removing the chain means changing two more parts, the content types and the workbook's
    // relationships; an entry left in either would point to a part that is gone.
    if (c.chain) {
      replaced.insert(replaced.end(), {"[Content_Types].xml", "xl/_rels/workbook.xml.rels"});
      removed.push_back("xl/calcChain.xml");
      EXPECT_EQ(after.count("xl/calcChain.xml"), 0u);
      EXPECT_EQ(after["xl/_rels/workbook.xml.rels"].find("calcChain"), std::string::npos);
      EXPECT_EQ(after["[Content_Types].xml"].find("calcChain"), std::string::npos);
      // Only the chain's own elements went.
      EXPECT_NE(after["xl/_rels/workbook.xml.rels"].find("sharedStrings.xml"), std::string::npos);
      EXPECT_NE(after["[Content_Types].xml"].find("/xl/sharedStrings.xml"), std::string::npos);
    } else {
      // With no chain to remove, both lists must come back with the same text.
      EXPECT_EQ(after["xl/_rels/workbook.xml.rels"], before["xl/_rels/workbook.xml.rels"]);
      EXPECT_EQ(after["[Content_Types].xml"], before["[Content_Types].xml"]);
    }
    EXPECT_EQ(compare_rebuilt(input, *out, replaced, removed), "ok");
    // openpyxl must still open the result and find the sheet.
    EXPECT_TRUE(testing::openpyxl_values(*out).contains("Sheet1"));
  }
}

TEST(PackageRebuildPeers, FinishXlsxEditLeavesAWorkbookWithoutAPlaceForTheFlag) {
  // Neither calcPr nor any element that follows it, nor even the end tag: the text stays.
  std::string odd = "<?xml version=\"1.0\"?>\n<x:workbook xmlns:x=\"urn:x\"><x:sheets/></x:workbook>";
  std::string input = testing::zip_parts({{"xl/workbook.xml", odd}, {"xl/other.xml", "<o/>"}});
  // Having no place for the flag is not a failure: the call succeeds and the workbook part comes
  // back unchanged.
  auto out = finish_xlsx_edit(input, {});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(entries_of(*out)["xl/workbook.xml"], odd);
}

// Broken markup is refused in two forms: text that ends with elements still open gives a fixed
// message, while a wrong end tag gives one that goes on with details in brackets. Only the
// beginning of the second is compared.
TEST(PackageRebuildPeers, FinishXlsxEditChecksEveryPartBeforeRebuilding) {
  std::string input = testing::workbook({.sheets = {{"Sheet1", testing::worksheet("<sheetData/>")}}});
  auto open = finish_xlsx_edit(input, {{"xl/worksheets/sheet1.xml", "<worksheet><sheetData>"}});
  EXPECT_EQ(open.error(), "правка испортила разметку документа — документ не изменён");
  auto stray = finish_xlsx_edit(input, {{"xl/worksheets/sheet1.xml", "<worksheet></sheetData></worksheet>"}});
  ASSERT_FALSE(stray);
  EXPECT_TRUE(stray.error().starts_with("правка испортила разметку документа (")) << stray.error();
}

// A package that LibreOffice wrote (entries with data descriptors, its own order) is rebuilt with
// every untouched entry as it was.
TEST(PackageRebuildPeers, LibreOfficePackagesKeepTheirUntouchedEntries) {
  velmo::testing::TempDir dir;
  testing::run_program({"/usr/bin/python3", testing::fixture_script(), "openpyxl", (dir / "book.xlsx").string()});
  // openpyxl makes the workbook, and converting it from xlsx to xlsx makes LibreOffice write the
  // whole archive anew.
  std::string made = testing::libreoffice_convert(velmo::testing::read_file(dir / "book.xlsx"), "xlsx");
  ASSERT_FALSE(made.empty());
  auto out = finish_xlsx_edit(made, {});
  ASSERT_TRUE(out) << out.error();
  // With no edits passed in, only the workbook part may differ, because it receives the
  // recalculation flag.
  EXPECT_EQ(compare_rebuilt(made, *out, {"xl/workbook.xml"}, {}), "ok");
  EXPECT_NE(entries_of(*out)["xl/workbook.xml"].find("fullCalcOnLoad=\"1\""), std::string::npos);
}

}  // namespace
}  // namespace velmo::office
