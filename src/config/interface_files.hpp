// The embedded web interface: files kept Brotli-compressed and decompressed only on request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/embedded.hpp"

namespace velmo {

class InterfaceFiles {
 public:
  explicit InterfaceFiles(const InterfaceFilesTable& table) : m_table(table) {}

  // The decompressed content of the file at `path` ("/index.html"); none for a path that is not
  // in the table.
  std::optional<std::string> get(std::string_view path) const;
  // Every file's path and decompressed content, in path order.
  std::vector<std::pair<std::string, std::string>> all() const;
  // The hashes to add to script-src for a page: every script's, then the page's own.
  std::vector<std::string> script_hashes(std::string_view page) const;

  const InterfaceFilesTable& table() const { return m_table; }

 private:
  InterfaceFilesTable m_table;
};

}  // namespace velmo
