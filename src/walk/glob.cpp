/*
 * Turns glob patterns into matchers and tests paths against one glob or a whole set. compile_glob
 * translates a pattern into a regular expression with Translator, which also finds the syntax
 * errors, and then looks for a simple shape that plain string comparison can decide. Glob holds
 * one such result and falls back to RE2 when no shape fits. GlobSet::Builder collects results in
 * the order they are added, and build() spreads them by kind over hash indexes, a prefix list and
 * one RE2::Set. A glob's position in that order is the index that GlobSet::matches reports.
 */
#include "walk/glob.hpp"

#include "common/utf8.hpp"
#include "walk/glob_compile.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>

namespace velmo::walk {

namespace {

// The byte length of the UTF-8 sequence that starts with `lead` (1 for a byte that starts none).
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  // F0 to F4 are already handled, so what is left above EF is F5 to FF, which start no sequence.
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// One character of the pattern (a whole UTF-8 sequence) at `at`, and its code point.
struct PatternChar {
  std::string_view bytes;
  char32_t code = 0;
};

// `at` must lie inside `text`, since the lead byte is read unchecked.
PatternChar char_at(std::string_view text, std::size_t at) {
  // A sequence cut off by the end of the text is shortened, so nothing is read past it.
  std::size_t length = std::min(utf8_length(static_cast<unsigned char>(text[at])), text.size() - at);
  std::string_view bytes = text.substr(at, length);
  char32_t code = static_cast<unsigned char>(bytes[0]);
  if (length > 1) {
    // Drops the length bits of the lead byte. For "é" (C3 A9) the mask is FF >> 3 = 1F, which
    // leaves 3, and the loop gives 3 << 6 | 29 = E9 (hexadecimal).
    code &= 0xFF >> (length + 1);
    for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
  }
  return {bytes, code};
}

// Letters and digits stay bare because a backslash would give them a meaning, as in `\d`. Bytes
// from 0x80 belong to UTF-8 sequences, which a backslash must not split. Other characters are
// escaped, so "a.b" becomes `a\.b`.
void append_literal(std::string& regex, std::string_view bytes) {
  for (char c : bytes) {
    bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '/' ||
                 static_cast<unsigned char>(c) >= 0x80;
    if (!plain) regex += '\\';
    regex += c;
  }
}

// A character inside a regular expression's class.
void append_class_char(std::string& regex, std::string_view bytes) {
  // "[" is escaped too, so that "[:" in a pattern does not open a named class such as `[:alpha:]`.
  if (bytes.size() == 1 && std::string_view("\\]^-[").find(bytes[0]) != std::string_view::npos) regex += '\\';
  regex += bytes;
}

// A single pass over the pattern: each step() consumes one element at m_at and appends its
// translation to m_regex. An object serves one run(), which moves the result out. The pattern and
// the options are only referenced and must outlive it.
class Translator {
 public:
  Translator(std::string_view pattern, const GlobOptions& options) : m_pattern(pattern), m_options(options) {}

  Result<std::string> run() {
    // With `s` the "." also matches a line break, which a file name may contain.
    m_regex = "(?s)";
    if (m_options.case_insensitive) m_regex += "(?i)";
    while (m_at < m_pattern.size()) {
      if (auto status = step(); !status) return fail(status.error());
    }
    if (!m_open_groups.empty()) return fail("незакрытая «{»");
    return std::move(m_regex);
  }

 private:
  bool at_component_start() const {
    if (m_at == 0) return true;
    char before = m_pattern[m_at - 1];
    return before == '/' || (!m_open_groups.empty() && (before == '{' || before == ','));
  }
  bool at_component_end(std::size_t after) const {
    if (after >= m_pattern.size()) return true;
    char next = m_pattern[after];
    return next == '/' || (!m_open_groups.empty() && (next == ',' || next == '}'));
  }

  // A `break` out of the switch leads to the literal code at the end, which takes the whole
  // character at m_at; the special elements return before it.
  Status step() {
    char c = m_pattern[m_at];
    switch (c) {
      case '*': star(); return {};
      case '?':
        m_regex += m_options.literal_separator ? "[^/]" : ".";
        ++m_at;
        m_has_content = true;
        return {};
      case '[': return char_class();
      case '{':
        m_open_groups.push_back(m_has_content);
        m_regex += "(?:";
        ++m_at;
        m_has_content = false;
        return {};
      case ',':
        if (m_open_groups.empty()) break;
        // Catches an empty alternative before a comma, as in `{,a}`; the last one, as in `{a,}`,
        // is caught at "}".
        if (!m_has_content && !m_options.empty_alternates) return fail("пустой вариант в «{}»");
        m_regex += '|';
        ++m_at;
        m_has_content = false;
        return {};
      case '}':
        if (m_open_groups.empty()) return fail("«}» без «{»");
        if (!m_has_content && !m_options.empty_alternates) return fail("пустой вариант в «{}»");
        m_regex += ')';
        m_open_groups.pop_back();
        ++m_at;
        m_has_content = true;
        return {};
      case '\\':
        if (!m_options.backslash_escape) break;
        if (m_at + 1 >= m_pattern.size()) return fail("«\\» в конце шаблона");
        ++m_at;
        // m_at now stands on the escaped character, so `\*` is appended as a literal star.
        break;
      default: break;
    }
    PatternChar one = char_at(m_pattern, m_at);
    append_literal(m_regex, one.bytes);
    m_at += one.bytes.size();
    m_has_content = true;
    return {};
  }

  void star() {
    std::size_t run = 0;
    while (m_at + run < m_pattern.size() && m_pattern[m_at + run] == '*') ++run;
    // Must be asked before m_at moves, since it looks at the character before the run.
    bool start = at_component_start();
    std::size_t after = m_at + run;
    m_has_content = true;
    if (!m_options.literal_separator) {
      m_regex += ".*";
    } else if (run >= 2 && start && at_component_end(after)) {
      if (after < m_pattern.size() && m_pattern[after] == '/') {
        m_regex += "(?:.*/)?";
        ++after;
        m_has_content = false;
      } else {
        m_regex += ".*";
      }
    } else {
      // Two stars that share a component with other text, as in `a**`, act like one and do not
      // cross a "/".
      m_regex += "[^/]*";
    }
    m_at = after;
  }

  // Builds the class in `items` and writes it to m_regex only once the closing bracket is found.
  // With literal_separator, `[!a-c]` becomes `[^a-c/]`.
  Status char_class() {
    std::size_t at = m_at + 1;
    bool negated = at < m_pattern.size() && (m_pattern[at] == '!' || m_pattern[at] == '^');
    if (negated) ++at;
    std::string items;
    bool first = true;
    for (;;) {
      if (at >= m_pattern.size()) return fail("незакрытая «[»");
      // A "]" in first place, also after the negation, is a member: `[]a]` becomes `[\]a]`.
      if (m_pattern[at] == ']' && !first) break;
      first = false;
      PatternChar low = read_class_char(at);
      if (low.bytes.empty()) return fail("незакрытая «[»");
      // A "-" right before the closing bracket is no range. In `[a-]` the "a" is added alone, and
      // the next round adds the "-" as a character of its own.
      if (at + 1 < m_pattern.size() && m_pattern[at] == '-' && m_pattern[at + 1] != ']') {
        ++at;
        PatternChar high = read_class_char(at);
        if (high.bytes.empty()) return fail("незакрытая «[»");
        if (high.code < low.code) return fail("неверный диапазон «" + std::string(low.bytes) + "-" + std::string(high.bytes) + "»");
        append_class_char(items, low.bytes);
        items += '-';
        append_class_char(items, high.bytes);
      } else {
        append_class_char(items, low.bytes);
      }
    }
    m_regex += negated ? "[^" : "[";
    m_regex += items;
    // A negated class would otherwise match "/" and reach into the next component.
    if (negated && m_options.literal_separator) m_regex += '/';
    m_regex += ']';
    m_at = at + 1;
    m_has_content = true;
    return {};
  }

  // One character of a class at `at` (an escaped one with the escape removed), moving past it;
  // empty at the end of the pattern.
  PatternChar read_class_char(std::size_t& at) const {
    // Callers check that `at` is inside the pattern; only an escape without a character after it
    // gives the empty result.
    if (m_options.backslash_escape && m_pattern[at] == '\\') {
      if (++at >= m_pattern.size()) return {};
    }
    PatternChar one = char_at(m_pattern, at);
    at += one.bytes.size();
    return one;
  }

  std::string_view m_pattern;
  const GlobOptions& m_options;
  std::size_t m_at = 0;
  std::string m_regex;
  // Grows at "{" and shrinks at "}". While it is empty, a comma is a plain character and "}" is an
  // error; entries left at the end mean an unclosed brace.
  std::vector<bool> m_open_groups;
  // Cleared where an alternative begins and tested where it ends, to find empty ones.
  bool m_has_content = false;
};

// The text of `pattern` when it holds no wildcard, with its escapes removed.
std::optional<std::string> literal_text(std::string_view pattern, const GlobOptions& options) {
  std::string text;
  text.reserve(pattern.size());
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    char c = pattern[at];
    // A comma needs no test, because it is special only within braces and those already end the
    // search. An escaped wildcard passes, since its character is taken below without coming back
    // here.
    if (c == '*' || c == '?' || c == '[' || c == '{' || c == '}') return std::nullopt;
    if (c == '\\' && options.backslash_escape) {
      if (++at >= pattern.size()) return std::nullopt;
      c = pattern[at];
    }
    text += c;
  }
  return text;
}

RE2::Options regex_options() {
  RE2::Options options;
  // Errors reach the caller through error() or the text that Add fills, not through the log.
  options.set_log_errors(false);
  options.set_never_capture(true);
  // 64 MiB for each compiled object; a whole RE2::Set shares one such budget.
  options.set_max_mem(64 << 20);
  return options;
}

// The extension of the last component of `path` from its last ".", or empty.
std::string_view extension_of(std::string_view path) {
  std::size_t dot = path.rfind('.');
  // Only the last dot counts: "a/b.tar.gz" gives ".gz", and a name like ".env" is returned whole.
  if (dot == std::string_view::npos) return {};
  std::size_t slash = path.rfind('/');
  // In "a.d/file" the dot belongs to a folder, so the file has no extension.
  if (slash != std::string_view::npos && slash > dot) return {};
  return path.substr(dot);
}

// The path as the expressions read it: bytes that are not UTF-8 become U+FFFD, so that "*" and
// "?" still match them.
std::string_view regex_text(std::string_view path) {
  if (is_valid_utf8(path)) return path;
  // The result may point into this buffer, which the next repaired path on the same thread
  // overwrites, so it has to be used at once.
  thread_local std::string repaired;
  repaired.clear();
  append_utf8_lossy(repaired, path);
  return repaired;
}

std::string_view name_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Translation comes first even for patterns that end up as a simple kind, so that syntax errors
// are reported for all shapes alike. The order of the shape tests matters: a pattern without
// wildcards must be taken as a literal before the others are tried.
Result<CompiledGlob> compile_glob(std::string_view pattern, const GlobOptions& options) {
  auto regex = Translator(pattern, options).run();
  if (!regex) return fail(regex.error());
  CompiledGlob compiled;
  compiled.regex = std::move(*regex);
  // The simple kinds compare bytes exactly and treat "/" as a separator, so they would give wrong
  // answers under these options.
  if (options.case_insensitive || !options.literal_separator) return compiled;
  if (auto literal = literal_text(pattern, options)) {
    compiled.kind = GlobKind::literal;
    compiled.text = std::move(*literal);
    return compiled;
  }
  if (pattern == "**" || pattern == "**/*") {
    compiled.kind = GlobKind::any;
    return compiled;
  }
  std::string_view rest = pattern;
  bool any_depth = rest.starts_with("**/");
  if (any_depth) rest.remove_prefix(3);
  if (any_depth) {
    if (auto name = literal_text(rest, options); name && !name->empty() && name->find('/') == std::string::npos) {
      compiled.kind = GlobKind::name;
      compiled.text = std::move(*name);
      return compiled;
    }
  }
  if (rest.starts_with("*.")) {
    auto extension = literal_text(rest.substr(1), options);
    // extension_of yields only the part from the last dot, so a key like ".tar.gz" would not be
    // found in the index; `*.tar.gz` therefore stays an expression.
    if (extension && extension->size() > 1 && extension->find_first_of("/.", 1) == std::string::npos) {
      compiled.kind = any_depth ? GlobKind::extension : GlobKind::top_extension;
      compiled.text = std::move(*extension);
      return compiled;
    }
  }
  if (!any_depth && pattern.ends_with("/**")) {
    auto head = literal_text(pattern.substr(0, pattern.size() - 3), options);
    if (head && !head->empty()) {
      compiled.kind = GlobKind::prefix;
      compiled.text = std::move(*head) + "/";
      return compiled;
    }
  }
  return compiled;
}

// An expression gives false here without being tried, so the kind must be checked first, as
// Glob::matches does.
bool matches_simple(const CompiledGlob& glob, std::string_view path) {
  switch (glob.kind) {
    case GlobKind::literal: return path == glob.text;
    case GlobKind::name: return name_of(path) == glob.text;
    case GlobKind::extension: return path.ends_with(glob.text);
    case GlobKind::top_extension: return path.ends_with(glob.text) && path.find('/') == std::string_view::npos;
    case GlobKind::prefix: return path.starts_with(glob.text);
    case GlobKind::any: return true;
    case GlobKind::regex: break;
  }
  return false;
}

struct Glob::Impl {
  std::string pattern;
  CompiledGlob compiled;
  // Set only for the regex kind; the others are decided from `compiled` alone.
  std::unique_ptr<RE2> regex;
};

Glob::Glob(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// A moved-from Glob has no Impl, and matches() and pattern() dereference it without a check.
Glob::Glob(Glob&&) noexcept = default;
Glob& Glob::operator=(Glob&&) noexcept = default;
// Defaulted here because unique_ptr needs the complete Impl to delete it.
Glob::~Glob() = default;

Result<Glob> Glob::compile(std::string_view pattern, const GlobOptions& options) {
  auto compiled = compile_glob(pattern, options);
  if (!compiled) return fail(compiled.error());
  auto impl = std::make_unique<Impl>();
  impl->pattern = std::string(pattern);
  impl->compiled = std::move(*compiled);
  if (impl->compiled.kind == GlobKind::regex) {
    impl->regex = std::make_unique<RE2>(impl->compiled.regex, regex_options());
    // A pattern that translated well can still fail here, for example by exceeding the memory
    // limit.
    if (!impl->regex->ok()) return fail(impl->regex->error());
  }
  return Glob(std::move(impl));
}

bool Glob::matches(std::string_view path) const {
  if (m_impl->compiled.kind != GlobKind::regex) return matches_simple(m_impl->compiled, path);
  return RE2::FullMatch(regex_text(path), *m_impl->regex);
}

const std::string& Glob::pattern() const { return m_impl->pattern; }

// ---------------------------------------------------------------------------------------------

struct GlobSet::Builder::Parts {
  std::vector<CompiledGlob> globs;
};

GlobSet::Builder::Builder() : m_parts(std::make_unique<Parts>()) {}
GlobSet::Builder::Builder(Builder&&) noexcept = default;
GlobSet::Builder::~Builder() = default;

Status GlobSet::Builder::add(std::string_view pattern, const GlobOptions& options) {
  auto compiled = compile_glob(pattern, options);
  // A refused pattern takes no index, so the next one added gets its place.
  if (!compiled) return fail(compiled.error());
  m_parts->globs.push_back(std::move(*compiled));
  return {};
}

// Together with std::equal_to<> it lets the indexes be searched by string_view, without building a
// std::string for each path.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

struct GlobSet::Impl {
  using Index = std::unordered_map<std::string, std::vector<std::size_t>, TextHash, std::equal_to<>>;
  std::size_t size = 0;
  // The vectors keep every position of a repeated pattern, so equal globs are all reported.
  // Extension keys include the dot, as extension_of returns it.
  Index literals, names, extensions, top_extensions;
  std::vector<std::pair<std::string, std::size_t>> prefixes;
  std::vector<std::size_t> anything;  // the globs that match every path
  std::unique_ptr<RE2::Set> regexes;
  std::vector<std::size_t> regex_globs;  // the glob of each expression in `regexes`

  // The test for emptiness saves hashing the key for kinds the set does not use.
  static bool any_in(const Index& index, std::string_view key) {
    return !index.empty() && index.find(key) != index.end();
  }
  static void add_from(const Index& index, std::string_view key, std::vector<std::size_t>& out) {
    if (index.empty()) return;
    if (auto found = index.find(key); found != index.end())
      out.insert(out.end(), found->second.begin(), found->second.end());
  }
};

Result<GlobSet> GlobSet::Builder::build() && {
  GlobSet set;
  auto impl = std::make_unique<Impl>();
  impl->size = m_parts->globs.size();
  for (std::size_t i = 0; i < m_parts->globs.size(); ++i) {
    CompiledGlob& glob = m_parts->globs[i];
    switch (glob.kind) {
      case GlobKind::literal: impl->literals[glob.text].push_back(i); break;
      case GlobKind::name: impl->names[glob.text].push_back(i); break;
      case GlobKind::extension: impl->extensions[glob.text].push_back(i); break;
      case GlobKind::top_extension: impl->top_extensions[glob.text].push_back(i); break;
      case GlobKind::prefix: impl->prefixes.emplace_back(glob.text, i); break;
      case GlobKind::any: impl->anything.push_back(i); break;
      case GlobKind::regex:
        // Created with the first expression, so a null pointer means there are none. ANCHOR_BOTH
        // demands a match of the whole path, as FullMatch does for a single Glob.
        if (!impl->regexes) impl->regexes = std::make_unique<RE2::Set>(regex_options(), RE2::ANCHOR_BOTH);
        std::string error;
        if (impl->regexes->Add(glob.regex, &error) < 0) return fail(error);
        // RE2 numbers the expressions from 0 in the order of Add. If glob 0 is a literal and glob
        // 1 an expression, entry 0 here holds 1.
        impl->regex_globs.push_back(i);
        break;
    }
  }
  // Must follow the last Add and precede the first Match; it fails when the set does not fit its
  // memory limit.
  if (impl->regexes && !impl->regexes->Compile()) return fail("слишком много шаблонов");
  set.m_impl = std::move(impl);
  return set;
}

GlobSet::GlobSet() = default;
GlobSet::GlobSet(GlobSet&&) noexcept = default;
GlobSet& GlobSet::operator=(GlobSet&&) noexcept = default;
GlobSet::~GlobSet() = default;

std::size_t GlobSet::size() const { return m_impl ? m_impl->size : 0; }

// Stops at the first hit and goes from the cheap lookups to the expressions, which cost the most.
bool GlobSet::is_match(std::string_view path) const {
  if (!m_impl) return false;
  const Impl& impl = *m_impl;
  if (!impl.anything.empty()) return true;
  if (Impl::any_in(impl.literals, path)) return true;
  if (Impl::any_in(impl.names, name_of(path))) return true;
  std::string_view extension = extension_of(path);
  if (!extension.empty()) {
    if (Impl::any_in(impl.extensions, extension)) return true;
    if (path.find('/') == std::string_view::npos && Impl::any_in(impl.top_extensions, extension)) return true;
  }
  for (const auto& [prefix, index] : impl.prefixes)
    if (path.starts_with(prefix)) return true;
  // Without a result vector RE2 only has to tell whether some expression matches.
  return impl.regexes && impl.regexes->Match(regex_text(path), nullptr);
}

// Applies the same tests as is_match but goes through all kinds. Earlier contents of `out` are
// dropped, also for a set that was not built.
void GlobSet::matches(std::string_view path, std::vector<std::size_t>& out) const {
  out.clear();
  if (!m_impl) return;
  const Impl& impl = *m_impl;
  Impl::add_from(impl.literals, path, out);
  Impl::add_from(impl.names, name_of(path), out);
  std::string_view extension = extension_of(path);
  if (!extension.empty()) {
    Impl::add_from(impl.extensions, extension, out);
    if (path.find('/') == std::string_view::npos) Impl::add_from(impl.top_extensions, extension, out);
  }
  for (const auto& [prefix, index] : impl.prefixes)
    if (path.starts_with(prefix)) out.push_back(index);
  out.insert(out.end(), impl.anything.begin(), impl.anything.end());
  if (impl.regexes) {
    // Keeps its storage between calls, and each thread has its own, so concurrent calls do not
    // share it.
    thread_local std::vector<int> found;
    if (impl.regexes->Match(regex_text(path), &found))
      for (int at : found) out.push_back(impl.regex_globs[static_cast<std::size_t>(at)]);
  }
  // The hits were gathered kind by kind, so sorting restores the order of adding. A glob has one
  // kind, so no index appears twice.
  std::sort(out.begin(), out.end());
}

}  // namespace velmo::walk
