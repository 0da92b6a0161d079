// Which pages are the application's own ("local"): those the shell serves from the embedded
// interface, and in a development build those of the development server. Attachments
// (the "asset" scheme) and every other address are remote.
#pragma once

#include "common/schemes.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// Development builds load their pages from here.
inline constexpr std::string_view dev_server_url = "http://localhost:1420/";

enum class DevServer { remote, local };

class LocalPages {
 public:
  explicit LocalPages(DevServer dev_server);
  // Local pages as this build defines them (the development server only in a development build).
  static LocalPages for_this_build();

  // True when the page's address has exactly the interface's origin (scheme, host and no port
  // or user), or the development server's when that counts. Unparsable addresses are remote.
  bool contains(std::string_view page_url) const;
  // The origins of the local pages, as "scheme://host[:port]".
  std::vector<std::string> origins() const;

 private:
  DevServer m_dev_server;
};

}  // namespace velmo
