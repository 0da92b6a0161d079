// Versions as Semantic Versioning 2.0.0 writes them: the text form, the parser and the order of
// precedence by which the updater tells a newer version.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // empty: none
  std::string build;        // empty: none

  std::string text() const;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" exactly as the standard's grammar has it: no leading zeros
// in numbers or numeric identifiers, no empty identifiers, no white space. None otherwise.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence: the three numbers, then a version with a pre-release below the same one without,
// then the pre-release identifiers one by one (numeric ones as numbers and below alphanumeric
// ones, which compare as ASCII text; a shorter list below a longer one that it begins). Build
// metadata plays no part.
std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace velmo
