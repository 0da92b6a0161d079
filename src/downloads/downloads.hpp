// The web views' downloads in progress.
#pragma once

#include "guarded/guarded.hpp"

#include <filesystem>
#include <map>
#include <string>

namespace velmo {

// The shared state object: where each running download is written, by its URL's full text.
struct Downloads {
  Guarded<std::map<std::string, std::filesystem::path>> destinations;
};

}  // namespace velmo
