// Lookup and decompression of the embedded interface files.
#include "config/interface_files.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cassert>

namespace velmo {

namespace {

// The table was compressed by our own build, so a failure here is a broken build: it yields
// nothing rather than a truncated file.
std::optional<std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  std::size_t written = out.size();
  BrotliDecoderResult result =
      BrotliDecoderDecompress(file.compressed.size(), reinterpret_cast<const uint8_t*>(file.compressed.data()),
                              &written, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || written != file.size) {
    assert(false && "an embedded interface file does not decompress to its recorded size");
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<std::string> InterfaceFiles::get(std::string_view path) const {
  auto found = std::ranges::lower_bound(m_table.files, path, {}, &EmbeddedFile::path);
  if (found == m_table.files.end() || found->path != path) return std::nullopt;
  return decompress(*found);
}

std::vector<std::pair<std::string, std::string>> InterfaceFiles::all() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(m_table.files.size());
  for (const EmbeddedFile& file : m_table.files) {
    std::optional<std::string> content = decompress(file);
    if (content) out.emplace_back(std::string(file.path), std::move(*content));
  }
  return out;
}

std::vector<std::string> InterfaceFiles::script_hashes(std::string_view page) const {
  std::vector<std::string> out(m_table.script_hashes.begin(), m_table.script_hashes.end());
  for (const PageHashes& own : m_table.page_hashes)
    if (own.page == page) out.insert(out.end(), own.hashes.begin(), own.hashes.end());
  return out;
}

}  // namespace velmo
