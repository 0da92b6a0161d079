#include "agent/guard/device_paths.hpp"

#include "agent/guard/word_lists.hpp"
#include "common/unicode.hpp"

#include <array>

namespace velmo::guard {

namespace {

using namespace std::string_view_literals;

// Devices that hold no file system: the terminals, the null and random devices, the standard
// streams and descriptors, shared memory, and the shell's network paths.
constexpr std::array kNotDisks = {"/dev/null"sv, "/dev/zero"sv,   "/dev/full"sv,   "/dev/random"sv,
                                  "/dev/urandom"sv, "/dev/tty"sv, "/dev/stdin"sv,  "/dev/stdout"sv,
                                  "/dev/stderr"sv, "/dev/console"sv, "/dev/ptmx"sv};
constexpr std::array kNotDiskFolders = {"/dev/fd/"sv, "/dev/pts/"sv, "/dev/shm/"sv, "/dev/mqueue/"sv,
                                        "/dev/tcp/"sv, "/dev/udp/"sv};

} // namespace

bool is_network_redirection(const ShellState& state, std::string_view target) {
  std::string text = expand_vars(state, trim_unicode(target));
  // A read-write redirection (N<>PATH) may reach here with its ">".
  const std::size_t start = text.find_first_not_of('>');
  const std::string_view path = start == std::string::npos ? std::string_view() : std::string_view(text).substr(start);
  return path.starts_with("/dev/tcp/") || path.starts_with("/dev/udp/");
}

bool is_disk_device(const ShellState& state, std::string_view word) {
  const std::string text = expand_vars(state, trim_unicode(word));
  if (!text.starts_with("/dev/") || text.size() <= 5) return false;
  if (is_one_of(std::string_view(text), kNotDisks)) return false;
  for (const std::string_view folder : kNotDiskFolders)
    if (text.starts_with(folder)) return false;
  return true;
}

} // namespace velmo::guard
