#include "agent/tools/similar_names.hpp"

#include "common/unicode.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace velmo::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTrigramChars = 2000;
constexpr std::size_t kScanLimit = 10000;
constexpr double kKeepScore = 0.45;
constexpr double kNamePartScore = 0.6;
constexpr std::size_t kShownNames = 5;

std::uint32_t fnv1a(const char32_t* chars, std::size_t count) {
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < count; ++i) {
    hash ^= static_cast<std::uint32_t>(chars[i]);
    hash *= 16777619u;
  }
  return hash;
}

// The first `limit` characters of `text`, each maximal run of bytes that are not UTF-8 read as
// one U+FFFD.
std::vector<char32_t> first_chars(std::string_view text, std::size_t limit) {
  // A character takes at most four bytes: those of the first `limit` lie in the first 4 × limit
  // bytes, and a character cut at that end lies beyond them.
  std::string_view head = text.substr(0, 4 * limit);
  std::string repaired;
  if (!is_valid_utf8(head)) {
    repaired = utf8_lossy(head);
    head = repaired;
  }
  std::vector<char32_t> chars;
  for (std::size_t at = 0; at < head.size() && chars.size() < limit;) {
    const Utf8Char decoded = utf8_decode(head, at).value();
    chars.push_back(decoded.code_point);
    at += decoded.length;
  }
  return chars;
}

// The text as it is shown in a message: bytes that are not UTF-8 become U+FFFD.
std::string displayed(const fs::path& path) { return utf8_lossy(path.native()); }

// The text up to its first ".".
std::string_view stem_of(std::string_view name) { return name.substr(0, name.find('.')); }

bool is_folder(const fs::path& path) {
  std::error_code ignored;
  return fs::is_directory(path, ignored);
}

// The first folder from `start` up to the root that exists; nothing when none does.
std::optional<fs::path> nearest_existing_folder(fs::path start) {
  for (fs::path at = std::move(start);;) {
    if (is_folder(at)) return at;
    fs::path up = at.parent_path();
    if (up.empty() || up == at) return std::nullopt;
    at = std::move(up);
  }
}

struct LookAlike {
  double score = 0;
  std::string name;  // as on disk
};

// How much the entry `name` looks like the target; nothing when too little.
std::optional<double> look_alike_score(const std::string& name, std::string_view target, std::string_view target_stem,
                                       const std::vector<std::uint32_t>& target_set) {
  const std::string lower = unicode_lower(utf8_lossy(name));
  double score = trigram_score(trigram_set(lower), target_set, false);
  const std::string_view entry_stem = stem_of(lower);
  const bool shares_stem = (utf8_char_count(target_stem) > 2 && lower.find(target_stem) != std::string::npos) ||
                           (utf8_char_count(entry_stem) > 3 && target.find(entry_stem) != std::string_view::npos);
  if (shares_stem) return std::max(score, kNamePartScore);
  if (score >= kKeepScore) return score;
  return std::nullopt;
}

std::string look_alike_hint(const fs::path& folder, const fs::path& file_name) {
  if (file_name.empty() || file_name == "." || file_name == "..") return {};
  const std::string target = unicode_lower(utf8_lossy(file_name.native()));
  const std::string_view target_stem = stem_of(target);
  const std::vector<std::uint32_t> target_set = trigram_set(target);

  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return {};
  std::vector<LookAlike> kept;
  for (std::size_t seen = 0; entries != fs::directory_iterator() && seen < kScanLimit; entries.increment(error)) {
    if (error) break;
    ++seen;
    std::string name = entries->path().filename().native();
    if (std::optional<double> score = look_alike_score(name, target, target_stem, target_set)) {
      kept.push_back({*score, std::move(name)});
    }
  }
  if (kept.empty()) return {};
  std::ranges::sort(kept, [](const LookAlike& a, const LookAlike& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.name < b.name;
  });
  if (kept.size() > kShownNames) kept.resize(kShownNames);
  std::string names;
  for (const LookAlike& entry : kept) {
    if (!names.empty()) names += ", ";
    append_utf8_lossy(names, entry.name);
  }
  return fmt::format(" — рядом есть похожие: {}", names);
}

}  // namespace

std::vector<std::uint32_t> trigram_set(std::string_view text) {
  const std::vector<char32_t> chars = first_chars(text, kTrigramChars);
  std::vector<std::uint32_t> hashes;
  if (chars.empty()) return hashes;
  if (chars.size() < 3) {
    hashes.push_back(fnv1a(chars.data(), chars.size()));
    return hashes;
  }
  hashes.reserve(chars.size() - 2);
  for (std::size_t i = 0; i + 3 <= chars.size(); ++i) hashes.push_back(fnv1a(chars.data() + i, 3));
  std::ranges::sort(hashes);
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  return hashes;
}

double trigram_score(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b, bool lenient) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  std::size_t common = 0;
  for (auto x = a.begin(), y = b.begin(); x != a.end() && y != b.end();) {
    if (*x < *y) {
      ++x;
    } else if (*y < *x) {
      ++y;
    } else {
      ++common, ++x, ++y;
    }
  }
  const double dice = 2.0 * static_cast<double>(common) / static_cast<double>(a.size() + b.size());
  if (!lenient) return dice;
  return std::max(dice, 0.85 * static_cast<double>(common) / static_cast<double>(b.size()));
}

std::string missing_path_hint(const fs::path& given) {
  // A trailing "/" names the same path ("/p/dir/" is the entry "dir" of "/p").
  std::string text = given.native();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  const fs::path path(std::move(text));
  if (!path.has_relative_path()) return {};
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  const std::optional<fs::path> existing = nearest_existing_folder(parent);
  if (!existing) return {};
  if (*existing != parent) {
    return fmt::format(" — папки {} нет; ближайшая существующая — {}", displayed(parent), displayed(*existing));
  }
  return look_alike_hint(parent, path.filename());
}

}  // namespace velmo::tools
