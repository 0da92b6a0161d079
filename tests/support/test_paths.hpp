// Where this build's sources and outputs are, for tests that run built programs or read files of
// the source tree. Kept out of the compile flags, so that a test's object file is the same in
// every clone and a compiler cache can share it.
#pragma once

#include <filesystem>

namespace velmo::testing {

const std::filesystem::path& source_dir();
const std::filesystem::path& build_dir();

} // namespace velmo::testing
