/*
 * Turns the text of one ignore file into a glob set and a list of flags, and answers for a path
 * with the last rule that applies. `parse` does the translation and `read` feeds it a file;
 * `match` then uses the index of each glob that hit to look up its flags. An object without rules,
 * moved from or default made, answers `none`.
 */
#include "walk/ignore.hpp"

#include "walk/glob.hpp"
#include "walk/small_file.hpp"

#include <fcntl.h>
#include <string>
#include <vector>

namespace velmo::walk {

namespace {

struct Rule {
  bool whitelist = false;
  bool dir_only = false;
};

// The line without its trailing spaces, unless a backslash escapes them.
std::string_view without_trailing_spaces(std::string_view line) {
  while (line.ends_with(' ')) {
    std::size_t backslashes = 0;
    for (std::size_t at = line.size() - 1; at > 0 && line[at - 1] == '\\'; --at) ++backslashes;
    if (backslashes % 2 == 1) break;
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

struct IgnoreRules::Impl {
  std::filesystem::path base;
  // Entry i holds the flags of glob i in `globs`, so both must grow together.
  std::vector<Rule> rules;
  GlobSet globs;
};

IgnoreRules::IgnoreRules() = default;
IgnoreRules::IgnoreRules(IgnoreRules&&) noexcept = default;
IgnoreRules& IgnoreRules::operator=(IgnoreRules&&) noexcept = default;
IgnoreRules::~IgnoreRules() = default;

IgnoreRules IgnoreRules::parse(std::string_view text, const std::filesystem::path& base) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto impl = std::make_unique<Impl>();
  impl->base = base;
  GlobSet::Builder builder;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line[0] == '#') continue;
    line = without_trailing_spaces(line);
    Rule rule;
    if (line.starts_with('!')) {
      rule.whitelist = true;
      line.remove_prefix(1);
    }
    // Removed before the anchor test below, so "build/" still matches at any depth while
    // "a/build/" is anchored.
    if (line.ends_with('/') && !line.ends_with("\\/")) {
      rule.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    bool anchored = line.find('/') != std::string_view::npos;
    if (line.starts_with('/')) line.remove_prefix(1);
    if (line.empty()) continue;
    std::string glob = anchored ? std::string() : std::string("**/");
    // Git's patterns have no braces: they stand for themselves.
    for (std::size_t at = 0; at < line.size(); ++at) {
      if (line[at] == '{' || line[at] == '}') glob += '\\';
      glob += line[at];
      // An escaped character is copied along with its backslash, so "\{" does not get a second
      // backslash.
      if (line[at] == '\\' && at + 1 < line.size()) glob += line[++at];
    }
    if (!builder.add(glob)) continue;
    // Reached only once the glob was accepted, which keeps the indexes of `rules` and `globs` in
    // step.
    impl->rules.push_back(rule);
  }
  if (auto built = std::move(builder).build()) impl->globs = std::move(*built);
  else impl->rules.clear();
  IgnoreRules rules;
  rules.m_impl = std::move(impl);
  return rules;
}

IgnoreRules IgnoreRules::read(const std::filesystem::path& file, const std::filesystem::path& base) {
  std::optional<std::string> text = walk::read_small_file(AT_FDCWD, file.c_str());
  if (!text) {
    IgnoreRules none;
    none.m_impl = std::make_unique<Impl>();
    none.m_impl->base = base;
    return none;
  }
  return parse(*text, base);
}

bool IgnoreRules::empty() const { return !m_impl || m_impl->rules.empty(); }

const std::filesystem::path& IgnoreRules::base() const {
  static const std::filesystem::path none;
  return m_impl ? m_impl->base : none;
}

IgnoreMatch IgnoreRules::match(std::string_view relative, bool is_dir) const {
  if (empty()) return IgnoreMatch::none;
  thread_local std::vector<std::size_t> hits;
  m_impl->globs.matches(relative, hits);
  // The hits ascend, so going backwards finds the last rule first. With "*.log" then "!keep.log",
  // "keep.log" hits 0 and 1, and rule 1 whitelists it. A folder-only rule is passed over for a
  // file, and an earlier one may decide.
  for (auto at = hits.rbegin(); at != hits.rend(); ++at) {
    const Rule& rule = m_impl->rules[*at];
    if (rule.dir_only && !is_dir) continue;
    return rule.whitelist ? IgnoreMatch::whitelist : IgnoreMatch::ignore;
  }
  return IgnoreMatch::none;
}

}  // namespace velmo::walk
