// The embedded interface as the GUI test builds serve it. Their page scripts import the page
// wrapper from "/assets/ipc.js", which the interface's own build bundles into its shared script
// under another name: the test builds add it under that path. A page whose own scripts would
// also take the page's one receiver of the back end's messages is replaced by a bare page.
#pragma once

#include "config/embedded.hpp"
#include "support/test_paths.hpp"

#include <brotli/encode.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace velmo::testing {

// A page with the root element and no script of its own.
inline constexpr std::string_view kBareMainPage =
    "<!doctype html><html lang=\"ru\"><head><meta charset=\"UTF-8\"><title>Вельмо</title></head>"
    "<body><div id=\"root\"></div></body></html>";
inline constexpr std::string_view kBareQuickPage =
    "<!doctype html><html lang=\"ru\" class=\"quick\"><head><meta charset=\"UTF-8\">"
    "<title>Быстрый вопрос — Вельмо</title></head><body><div id=\"root\"></div></body></html>";

// The embedded files with `replaced` (path → content) put in place of, or beside, the built ones.
// Call once per process: the table it returns lives until the process ends.
inline const InterfaceFilesTable& interface_files_with(const std::map<std::string, std::string>& replaced) {
  static std::deque<std::string> texts;  // storage for paths and compressed contents
  static std::vector<EmbeddedFile> files;
  static InterfaceFilesTable table = embedded_interface_files();
  files.assign(table.files.begin(), table.files.end());
  for (const auto& [path, content] : replaced) {
    std::string out(BrotliEncoderMaxCompressedSize(content.size()), '\0');
    std::size_t size = out.size();
    BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, content.size(),
                          reinterpret_cast<const std::uint8_t*>(content.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    const std::string_view stored_path = texts.emplace_back(path);
    const std::string_view compressed = texts.emplace_back(std::move(out));
    EmbeddedFile file{stored_path, compressed, content.size()};
    bool found = false;
    for (auto& existing : files) {
      if (existing.path == path) {
        existing = file;
        found = true;
      }
    }
    if (!found) files.push_back(file);
  }
  std::ranges::sort(files, {}, &EmbeddedFile::path);  // looked up by binary search
  table.files = files;
  return table;
}

inline std::string source_file_text(const std::string& relative) {
  std::ifstream in(source_dir() / relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// For builds whose test script drives the pages: bare pages, and the wrapper at "/assets/ipc.js".
inline const InterfaceFilesTable& scripted_interface_files() {
  return interface_files_with({{"/index.html", std::string(kBareMainPage)},
                               {"/quick.html", std::string(kBareQuickPage)},
                               {"/assets/ipc.js", source_file_text("ui/src/ipc.js")}});
}

}  // namespace velmo::testing
