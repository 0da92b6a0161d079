// The constant data that the build generates from dist/ and config/ (see embed/velmo_embed.cpp):
// the compressed interface files with their script hashes, the window icon's pixels and the
// commands that the interface's capability grants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace velmo {

// One file of the interface: its path with "/" in front, its Brotli-compressed content and the
// size of the content once decompressed.
struct EmbeddedFile {
  std::string_view path;
  std::string_view compressed;
  std::size_t size = 0;
};

// The extra script hashes of one page (those of its inline scripts).
struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

// Files are ordered by path (byte order); every script hash reads "'sha256-<base64>'", in the
// order main, quick, styles, then any other script by path.
struct InterfaceFilesTable {
  std::span<const EmbeddedFile> files;
  std::span<const std::string_view> script_hashes;
  std::span<const PageHashes> page_hashes;
};

// The grant of config/capabilities/interface.json: a local context, the window and web-view label
// patterns, and the full command names it allows ("plugin:<module>|<command>", in byte order).
struct CapabilityTable {
  std::span<const std::string_view> windows;
  std::span<const std::string_view> webviews;
  std::span<const std::string_view> commands;
};

inline constexpr std::size_t window_icon_side = 32;
inline constexpr std::size_t window_icon_bytes = window_icon_side * window_icon_side * 4;

const InterfaceFilesTable& embedded_interface_files();
std::span<const std::uint8_t, window_icon_bytes> embedded_window_icon();
const CapabilityTable& interface_capability();

}  // namespace velmo
