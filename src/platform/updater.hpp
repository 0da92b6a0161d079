// The self-update facility as the update code sees it: whether a newer version is published,
// its package downloaded and checked, installed in place of the running program, and the
// program started again.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace desktop {
class AppHandle;
}

namespace velmo::platform {

// A published update that is newer than the running program.
struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::string url;        // the package
  std::string signature;  // the package's .minisig text
};

// A piece of the package arrived: its length, and the whole size when the server gave it.
using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  virtual ~Updater() = default;
  // None when the published version is not newer than the running one. Fails with a text for
  // the user.
  [[nodiscard]] virtual Result<std::optional<Update>> check() = 0;
  // The package, once its signature has been checked. `on_finished` is called when the last
  // byte is in, before the check.
  [[nodiscard]] virtual Result<std::string> download(const Update& update, const ChunkCallback& on_chunk,
                                                     const std::function<void()>& on_finished) = 0;
  // Puts the program in the package in place of the running one. Blocking.
  [[nodiscard]] virtual Status install(const Update& update, std::string_view package) = 0;
  // Ends the application the normal way and starts the installed program in this process.
  virtual void restart(const desktop::AppHandle& app) = 0;
};

}  // namespace velmo::platform
