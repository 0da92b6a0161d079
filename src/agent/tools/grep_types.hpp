// File types by name for the Grep tool's `type` option: "ts, vue" and the like made into globs.
#pragma once

#include "common/result.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::tools {

// The globs that `type` stands for, in first-seen order without repeats (empty for "all"); or
// the message that tells the model what `type` takes.
[[nodiscard]] Result<std::vector<std::string>> build_type_filter(std::string_view type);

// One row of the file-type table: one or two names and their globs.
struct FileType {
  std::string_view name;
  std::string_view other_name;  // empty when the row has one name
  std::span<const std::string_view> globs;
};

// The whole table, in its order.
std::span<const FileType> file_types();

}  // namespace velmo::tools
