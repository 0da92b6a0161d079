// Workbooks for the editing tests: packed by python's zipfile from parts the test writes, read
// back by openpyxl and LibreOffice, and rebuilt packages compared entry by entry.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "agent/office/package.hpp"
#include "runtime/process.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace velmo::office::testing {

using Parts = std::vector<std::pair<std::string, std::string>>;
using velmo::testing::run_program;

inline std::string fixture_script() {
  return (velmo::testing::source_dir() / "tests/agent/office/edit_fixtures.py").string();
}

// A ZIP of `parts` in their order, written by python's zipfile (deflated unless `stored`).
inline std::string zip_parts(const Parts& parts, const std::vector<std::string>& stored = {}) {
  velmo::testing::TempDir dir;
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& [name, text] : parts) {
    nlohmann::json entry = {{"name", name}, {"text", text}};
    if (std::find(stored.begin(), stored.end(), name) != stored.end()) entry["stored"] = true;
    entries.push_back(entry);
  }
  run_program({"/usr/bin/python3", fixture_script(), "pack", (dir / "out.zip").string()}, entries.dump());
  return velmo::testing::read_file(dir / "out.zip");
}

inline const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
inline const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// The worksheet part around `sheet_data` (the whole sheetData element).
inline std::string worksheet(const std::string& sheet_data) {
  return std::string(kXmlHead) + "<worksheet xmlns=\"" + kMainNs +
         "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
         "<dimension ref=\"A1\"/>" +
         sheet_data + "</worksheet>";
}

struct WorkbookLayout {
  // (sheet name, worksheet XML), in workbook order.
  std::vector<std::pair<std::string, std::string>> sheets = {};
  std::vector<std::string> shared_strings = {};
  // The calcPr element and what follows the sheets list inside the workbook element.
  std::string after_sheets = "<calcPr calcId=\"191029\"/>";
  bool calc_chain = false;
};

inline std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
}

// The parts of a small but complete workbook: five cell formats (so that s="4" exists), the
// shared strings, and optionally a calculation chain with its relationship and override.
inline Parts workbook_parts(const WorkbookLayout& layout) {
  std::string types =
      std::string(kXmlHead) +
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
      "<Override PartName=\"/xl/styles.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
      "<Override PartName=\"/xl/sharedStrings.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>";
  std::string sheets, rels = std::string(kXmlHead) +
                             "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (std::size_t i = 1; i <= layout.sheets.size(); ++i) {
    auto n = std::to_string(i);
    types += "<Override PartName=\"/xl/worksheets/sheet" + n +
             ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
    sheets += "<sheet name=\"" + escape(layout.sheets[i - 1].first) + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
            "Target=\"worksheets/sheet" +
            n + ".xml\"/>";
  }
  rels +=
      "<Relationship Id=\"rId90\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
      "Target=\"styles.xml\"/>"
      "<Relationship Id=\"rId91\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
      "Target=\"sharedStrings.xml\"/>";
  if (layout.calc_chain) {
    types +=
        "<Override PartName=\"/xl/calcChain.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml\"/>";
    rels +=
        "<Relationship Id=\"rId92\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/calcChain\" "
        "Target=\"calcChain.xml\"/>";
  }
  types += "</Types>";
  rels += "</Relationships>";
  std::string strings = std::string(kXmlHead) + "<sst xmlns=\"" + kMainNs + "\">";
  for (const auto& s : layout.shared_strings) strings += "<si><t>" + escape(s) + "</t></si>";
  strings += "</sst>";
  std::string xf = "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>";
  std::string styles =
      std::string(kXmlHead) + "<styleSheet xmlns=\"" + kMainNs +
      "\"><fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
      "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill "
      "patternType=\"gray125\"/></fill></fills>"
      "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
      "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
      "<cellXfs count=\"5\">" +
      xf + xf + xf + xf + xf + "</cellXfs></styleSheet>";
  Parts parts = {
      {"[Content_Types].xml", types},
      {"_rels/.rels", std::string(kXmlHead) +
                          "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                          "<Relationship Id=\"rId1\" "
                          "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
                          "Target=\"xl/workbook.xml\"/>"
                          "</Relationships>"},
      {"xl/workbook.xml",
       std::string(kXmlHead) + "<workbook xmlns=\"" + kMainNs +
           "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>" + sheets +
           "</sheets>" + layout.after_sheets + "</workbook>"},
      {"xl/_rels/workbook.xml.rels", rels},
      {"xl/styles.xml", styles},
      {"xl/sharedStrings.xml", strings},
  };
  for (std::size_t i = 1; i <= layout.sheets.size(); ++i)
    parts.push_back({"xl/worksheets/sheet" + std::to_string(i) + ".xml", layout.sheets[i - 1].second});
  if (layout.calc_chain)
    parts.push_back({"xl/calcChain.xml",
                     std::string(kXmlHead) + "<calcChain xmlns=\"" + kMainNs + "\"><c r=\"A1\" i=\"1\"/></calcChain>"});
  return parts;
}

inline std::string workbook(const WorkbookLayout& layout) { return zip_parts(workbook_parts(layout)); }

// The text of one part of a package, "missing" when it has none, "open: …" when it does not open.
inline std::string part_of(const std::string& package, const std::string& name) {
  auto opened = open_office_package(package);
  if (!opened) return "open: " + opened.error();
  return read_package_part(*opened, name).value_or("missing");
}

// {sheet: {address: value}} as openpyxl reads the package.
inline nlohmann::json openpyxl_values(const std::string& package) {
  velmo::testing::TempDir dir;
  velmo::testing::write_file(dir / "book.xlsx", package);
  std::string out = run_program({"/usr/bin/python3", fixture_script(), "values", (dir / "book.xlsx").string()});
  return nlohmann::json::parse(out, nullptr, false);
}

// "ok", or what differs between `after` and `before` as a rebuild that replaced and removed the
// named parts.
inline std::string compare_rebuilt(const std::string& before, const std::string& after,
                                   const std::vector<std::string>& replaced, const std::vector<std::string>& removed) {
  velmo::testing::TempDir dir;
  velmo::testing::write_file(dir / "before.zip", before);
  velmo::testing::write_file(dir / "after.zip", after);
  std::string out =
      run_program({"/usr/bin/python3", fixture_script(), "compare", (dir / "before.zip").string(),
                   (dir / "after.zip").string(), nlohmann::json(replaced).dump(), nlohmann::json(removed).dump()});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// LibreOffice Calc, headless with a profile of its own, converts the package (given as
// "book.xlsx") to `format` ("csv": the first sheet in UTF-8, "xlsx"); gives the converted file's
// bytes.
inline std::string libreoffice_convert(const std::string& package, const std::string& format) {
  // The CSV filter's options: comma, double quote, UTF-8.
  std::string target = format == "csv" ? "csv:Text - txt - csv (StarCalc):44,34,76" : format;
  velmo::testing::TempDir dir;
  velmo::testing::write_file(dir / "book.xlsx", package);
  run_program({"/usr/bin/soffice", "-env:UserInstallation=file://" + (dir / "profile").string(), "--headless",
               "--norestore", "--convert-to", target, "--outdir", (dir / "out").string(),
               (dir / "book.xlsx").string()});
  return velmo::testing::read_file(dir / "out" / ("book." + format));
}

}  // namespace velmo::office::testing
