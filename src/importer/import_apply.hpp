// Carrying over what the user picked from the import list: skills, commands and subagents copied
// into the program's own folders, instruction texts appended to the about-me text, MCP servers
// added to the user's "mcp.json". Nothing the user already has is replaced.
#pragma once

#include "importer/import_scan.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace velmo {

struct Memory;

// One line per outcome, in the order of the picked ids; the server lines come last.
struct ImportResult {
  std::vector<std::string> imported;  // labels
  std::vector<std::string> skipped;   // "{label} — {reason}"
  std::vector<std::string> errors;
};

void to_json(nlohmann::json& out, const ImportResult& result);

// Scans again with `context` and acts on the first candidate of each id; every failure is a line
// of the result, never an error of the call. `data_dir` holds the targets and "mcp.json".
ImportResult apply_import(const ImportContext& context, std::span<const std::string> ids,
                          const std::filesystem::path& data_dir, Memory& memory);

}  // namespace velmo
