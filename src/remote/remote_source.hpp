// How a plugin that lives in a git repository is named to the user: its address and folder.
#pragma once

#include <string>
#include <string_view>

namespace velmo {

// The url with every leading "https://" and every trailing ".git" removed, then "/" and the
// folder inside the repository when there is one: "host/owner/repo/sub".
std::string remote_source_label(std::string_view url, std::string_view path);

}  // namespace velmo
