// Keeping the computer awake: a sleep and idle inhibitor from logind. The inhibitor is the file
// descriptor that logind's Inhibit call hands out; logind keeps the computer awake while it is
// open, so the hold ends with release() or with the process, even when the process crashes.
#pragma once

#include "common/result.hpp"
#include "runtime/unique_fd.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace velmo::platform {

class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  // Starts holding; nothing happens while a hold is already there. Fails with the service's text.
  [[nodiscard]] virtual Status acquire() = 0;
  // Ends the hold; nothing happens without one.
  virtual void release() = 0;
  virtual bool held() const = 0;
};

// logind on the system bus (DBUS_SYSTEM_BUS_ADDRESS when set). Any thread.
class LogindKeepAwake : public KeepAwake {
 public:
  // `who` and `why` are shown by tools that list inhibitors.
  LogindKeepAwake(std::string who, std::string why) : m_who(std::move(who)), m_why(std::move(why)) {}
  ~LogindKeepAwake() override;

  Status acquire() override;
  void release() override;
  bool held() const override;

 private:
  std::string m_who;
  std::string m_why;
  mutable std::mutex m_mutex;
  rt::UniqueFd m_fd;  // logind's inhibitor, held while open
};

} // namespace velmo::platform
