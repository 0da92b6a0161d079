// Inside the walk module: a glob turned into a regular expression, and the simple forms that are
// answered without one.
#pragma once

#include "common/result.hpp"
#include "walk/glob.hpp"

#include <string>
#include <string_view>

namespace velmo::walk {

// literal: the whole path; name: the last component at any depth ("**/name"); extension: the end
// of the path at any depth ("**/*.rs"); top_extension: the end of a path without "/" ("*.rs");
// prefix: everything below a folder ("src/**"); any: every path ("**", "**/*"); regex: anything else.
enum class GlobKind { literal, name, extension, top_extension, prefix, any, regex };

struct CompiledGlob {
  GlobKind kind = GlobKind::regex;
  std::string text;   // what the simple kinds compare with (".rs" for an extension, "src/" for a prefix)
  std::string regex;  // the whole glob as an RE2 expression, for every kind
};

Result<CompiledGlob> compile_glob(std::string_view pattern, const GlobOptions& options);

// The answer of a glob of a simple kind (never for `regex`).
bool matches_simple(const CompiledGlob& glob, std::string_view path);

}  // namespace velmo::walk
