// Launch at login: an XDG autostart entry, "$XDG_CONFIG_HOME/autostart/<identifier>.desktop",
// that starts the program's executable with the given arguments ("--hidden").
#pragma once

#include "desktop/autostart.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace velmo::platform {

struct AutostartEntry {
  std::string identifier;  // the entry's file name without ".desktop"
  std::string name;        // the program's name shown by session managers
  std::filesystem::path executable;
  std::vector<std::string> arguments;
};

class XdgAutostart : public desktop::Autostart {
 public:
  explicit XdgAutostart(AutostartEntry entry) : m_entry(std::move(entry)) {}

  // Where the entry lives now (the folder follows XDG_CONFIG_HOME at each call).
  [[nodiscard]] Result<std::filesystem::path> file() const;
  // The entry's text.
  [[nodiscard]] Result<std::string> text() const;

  Result<bool> is_enabled() override;
  Status enable() override;
  Status disable() override;

 private:
  AutostartEntry m_entry;
};

} // namespace velmo::platform
