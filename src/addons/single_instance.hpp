// One running instance per user: the first launch holds a lock file and listens on a Unix socket
// beside it, in $XDG_RUNTIME_DIR (else a private folder of mode 0700 under the user's cache
// folder). A later launch finds the lock taken, sends its arguments and working folder over the
// socket, waits for the acknowledgement and ends. Only peers of the same user are heard, each
// for a short time, side by side, so that peers which say nothing hold up no one.
#pragma once

#include "common/result.hpp"
#include "runtime/unique_fd.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velmo {

struct Launch {
  std::vector<std::string> arguments;
  std::string folder;
};

class SingleInstance {
 public:
  using Receiver = std::function<void(Launch launch)>;

  // Where the lock and the socket of `identifier` live: $XDG_RUNTIME_DIR when it is a private
  // folder of this user, else "<identifier>/run-<host name>" under the user's cache folder,
  // created with mode 0700 (the host name keeps machines that share a home folder apart). Never
  // a folder that other users can write to. Fails with the folder and the reason when neither is
  // a private folder of this user whose socket path fits an address.
  [[nodiscard]] static Result<std::filesystem::path> runtime_folder(const std::string& identifier);

  // Becomes the running instance (`receiver` then hears later launches, on a thread of its own),
  // or hands `launch` to the running one: the answer is then none. Fails when neither works.
  [[nodiscard]] static Result<std::unique_ptr<SingleInstance>> claim(const std::filesystem::path& folder,
                                                                           const std::string& identifier,
                                                                           const Launch& launch, Receiver receiver);
  ~SingleInstance();

  // Stops listening and removes the socket; the lock stays until the process ends.
  void stop();

 private:
  SingleInstance() = default;
  void serve();

  rt::UniqueFd m_lock_fd;
  rt::UniqueFd m_listen_fd;
  rt::UniqueFd m_wake_fd;
  std::filesystem::path m_socket;
  Receiver m_receiver;
  std::thread m_thread;
};

} // namespace velmo
