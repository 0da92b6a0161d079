// Rewriting an Office package in memory: some parts replaced by new texts, some left out, every
// other entry copied as stored, without recompressing it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace velmo::office {

// Part name (exact entry name) → the part's complete new text.
using ReplacedParts = std::map<std::string, std::string>;

// The package with the replaced parts deflated anew (level 6, dated 1980-01-01 00:00:00, without
// extra fields, comment or encryption) and the removed ones left out; every other entry copied
// as stored, in the input's order. Names that the input lacks are not added. Fails with the
// package opener's message or the ZIP library's own description.
[[nodiscard]] Result<std::string> rebuild_package(std::string_view input, const ReplacedParts& replaced,
                                                  const std::vector<std::string>& removed);

// Every workbook edit ends here: the calculation chain goes (with its relationship and
// content-type override), the workbook is set to recalculate on load, every replaced part must
// pass `check_edited_xml`, then the package is rebuilt.
[[nodiscard]] Result<std::string> finish_xlsx_edit(std::string_view input, ReplacedParts replaced);

}  // namespace velmo::office
