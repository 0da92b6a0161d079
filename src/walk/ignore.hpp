// Ignore files in git's syntax (".gitignore", ".ignore", info/exclude, the global excludes
// file): the rules of one file, matched against paths relative to the folder they belong to.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace velmo::walk {

enum class IgnoreMatch { none, ignore, whitelist };

class IgnoreRules {
 public:
  IgnoreRules();  // no rules
  IgnoreRules(IgnoreRules&&) noexcept;
  IgnoreRules& operator=(IgnoreRules&&) noexcept;
  ~IgnoreRules();

  // The rules of one ignore file's text, as git reads them: blank lines and "#" comments
  // skipped, trailing unescaped spaces dropped, "!" negates, a "/" at the start or in the
  // middle anchors the pattern to `base`, a trailing "/" matches folders only, "**" spans
  // folders. A line that cannot be compiled is skipped, as git skips it.
  static IgnoreRules parse(std::string_view text, const std::filesystem::path& base);
  // The same, read from `file` (none when it cannot be read).
  static IgnoreRules read(const std::filesystem::path& file, const std::filesystem::path& base);

  bool empty() const;
  const std::filesystem::path& base() const;
  // What the last rule matching `relative` (below `base`, "/"-separated, no leading "/") says.
  IgnoreMatch match(std::string_view relative, bool is_dir) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace velmo::walk
