#include "agent/tools/edit_report.hpp"

#include "agent/tools/similar_names.hpp"
#include "agent/tools/text_file.hpp"
#include "common/lines.hpp"
#include "common/plural.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace velmo::tools {

namespace {

constexpr std::string_view kAdvice = "Не набирайте old_string по памяти — скопируйте его из файла";
constexpr std::size_t kMaxAnalysedBytes = 5'242'880;
constexpr std::size_t kMaxSamples = 12;
constexpr double kFirstLineWeight = 2.0;
constexpr double kAcceptScore = 0.3;
constexpr double kRescueScore = 0.6;
constexpr std::size_t kRescueMinChars = 8;
constexpr double kImprovement = 0.000000001;
constexpr std::size_t kWindowLines = 20;
constexpr std::size_t kShownLineChars = 300;
constexpr std::size_t kExcerptBefore = 40;
constexpr std::size_t kExcerptAfter = 60;

using Trigrams = std::vector<std::uint32_t>;

// old_string's lines: one final line feed (and a carriage return before it) dropped, then the
// pieces between line feeds (an empty one after a final separator included), each without the
// carriage returns it ends with.
std::vector<std::string_view> old_lines(std::string_view old_string) {
  if (old_string.ends_with('\n')) {
    old_string.remove_suffix(1);
    if (old_string.ends_with('\r')) old_string.remove_suffix(1);
  }
  std::vector<std::string_view> lines;
  for (;;) {
    std::size_t feed = old_string.find('\n');
    std::string_view piece = old_string.substr(0, feed);
    while (piece.ends_with('\r')) piece.remove_suffix(1);
    lines.push_back(piece);
    if (feed == std::string_view::npos) break;
    old_string.remove_prefix(feed + 1);
  }
  return lines;
}

// Which old lines are compared: all of up to 12, else 12 spread evenly, the first and the last
// among them.
std::vector<std::size_t> sample_indices(std::size_t count) {
  std::vector<std::size_t> samples;
  if (count <= kMaxSamples) {
    for (std::size_t i = 0; i < count; ++i) samples.push_back(i);
    return samples;
  }
  for (std::size_t k = 0; k < kMaxSamples; ++k) samples.push_back((count - 1) * k / (kMaxSamples - 1));
  return samples;
}

// Byte offsets where the text's characters start, and its length at the end. In text that is
// not UTF-8 every byte that is not a continuation byte starts a character.
std::vector<std::size_t> char_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  starts.push_back(text.size());
  return starts;
}

std::size_t alphanumeric_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::optional<Utf8Char> c = utf8_decode(text, at);
    if (!c) {
      ++at;
      continue;
    }
    if (is_unicode_letter(c->code_point) || is_unicode_digit(c->code_point)) ++count;
    at += c->length;
  }
  return count;
}

// The search for the place in the file most like old_string.
class PlaceSearch {
 public:
  PlaceSearch(const std::vector<std::string_view>& file, const std::vector<std::string_view>& old)
      : m_file(file), m_old(old), m_samples(sample_indices(old.size())) {
    m_file_sets.reserve(file.size());
    for (std::string_view line : file) m_file_sets.push_back(trigram_set(line));
    m_old_sets.resize(old.size());
    for (std::size_t s : m_samples) {
      m_old_sets[s] = trigram_set(old[s]);
      m_total_weight += weight(s);
    }
  }

  struct Best {
    double score = -1;
    std::size_t start = 0;
  };

  Best find() const {
    std::optional<Best> anchor = anchored();
    Best best = anchor ? *anchor : sliding();
    if (best.score < kAcceptScore) rescue(best);
    return best;
  }

 private:
  double weight(std::size_t s) const { return s == 0 ? kFirstLineWeight : 1.0; }
  bool lenient(std::size_t s) const { return s == 0 || s + 1 == m_old.size(); }

  // How much the place that starts at file line i looks like old_string, 0 to 1.
  double score(std::size_t i) const {
    double sum = 0;
    for (std::size_t s : m_samples) {
      if (i + s >= m_file.size()) continue;
      sum += weight(s) * trigram_score(m_file_sets[i + s], m_old_sets[s], lenient(s));
    }
    return sum / m_total_weight;
  }

  // Among the file lines equal to old_string's first line (both trimmed), the best place; a
  // first line found so always yields a report.
  std::optional<Best> anchored() const {
    std::string_view anchor = trim_unicode(m_old[0]);
    if (alphanumeric_count(anchor) < 2) return std::nullopt;
    std::optional<Best> best;
    for (std::size_t i = 0; i < m_file.size(); ++i) {
      if (trim_unicode(m_file[i]) != anchor) continue;
      double value = score(i);
      if (!best || value > best->score) best = Best{value, i};
    }
    if (best) best->score = std::max(best->score, kAcceptScore);
    return best;
  }

  Best sliding() const {
    Best best;
    std::size_t last = m_file.size() > m_old.size() ? m_file.size() - m_old.size() : 0;
    for (std::size_t i = 0; i <= last; ++i) {
      double value = score(i);
      if (value > best.score + kImprovement) best = Best{value, i};
    }
    return best;
  }

  // One long old line much like some file line places old_string around that line.
  void rescue(Best& best) const {
    for (std::size_t s : m_samples) {
      if (utf8_char_count(trim_unicode(m_old[s])) < kRescueMinChars) continue;
      for (std::size_t j = 0; j < m_file.size(); ++j) {
        double value = trigram_score(m_file_sets[j], m_old_sets[s], true);
        if (value > best.score && value >= kRescueScore) best = Best{value, j >= s ? j - s : 0};
      }
    }
  }

  const std::vector<std::string_view>& m_file;
  const std::vector<std::string_view>& m_old;
  std::vector<std::size_t> m_samples;
  std::vector<Trigrams> m_file_sets;
  std::vector<Trigrams> m_old_sets;  // only the sampled lines' sets are filled
  double m_total_weight = 0;
};

// A shown line: without its carriage returns, cut at 300 characters.
std::string shown_line(std::uint64_t number, std::string_view line) {
  while (line.ends_with('\r')) line.remove_suffix(1);
  std::string_view kept = utf8_first_chars(line, kShownLineChars);
  if (kept.size() == line.size()) return numbered_line(number, line);
  return numbered_line(number, std::string(kept) + "…");
}

// The character index where the two texts first differ, or the shorter one's length when it is
// the other's beginning.
std::size_t first_difference(std::string_view a, std::string_view b) {
  std::vector<std::size_t> at = char_starts(a), bt = char_starts(b);
  std::size_t n = std::min(at.size(), bt.size()) - 1;
  for (std::size_t i = 0; i < n; ++i)
    if (a.substr(at[i], at[i + 1] - at[i]) != b.substr(bt[i], bt[i + 1] - bt[i])) return i;
  return n;
}

// What differs between the file's place (from line b) and old_string, over the k lines both have.
std::string difference_hint(const std::vector<std::string_view>& file, const std::vector<std::string_view>& old,
                            std::size_t b, std::size_t k) {
  std::size_t d0 = k;
  std::optional<std::size_t> e0;
  for (std::size_t d = 0; d < k; ++d) {
    if (d0 == k && trim_unicode(file[b + d]) != trim_unicode(old[d])) d0 = d;
    if (!e0 && trim_unicode_end(file[b + d]) != trim_unicode_end(old[d])) e0 = d;
  }
  if (e0 && d0 == k)
    return fmt::format("Отличаются только отступы: в строке {} в файле — {}, а в old_string — {}.", b + *e0 + 1,
                       describe_indent(file[b + *e0]), describe_indent(old[*e0]));
  if (d0 < k) {
    std::string_view f = trim_unicode(file[b + d0]), o = trim_unicode(old[d0]);
    std::size_t p = first_difference(f, o);
    return fmt::format("Первое расхождение — строка {}: в файле «{}», в old_string «{}».", b + d0 + 1,
                       excerpt_around(f, p), excerpt_around(o, p));
  }
  if (file.size() - b < old.size())
    return fmt::format("В old_string больше строк, чем осталось в файле после строки {}.", b + 1);
  return "Отличаются только пробелы внутри строк.";
}

std::string place_report(const std::vector<std::string_view>& file, const std::vector<std::string_view>& old,
                         std::size_t b) {
  std::size_t k = std::min(file.size() - b, old.size());
  std::string location = k == 1 ? fmt::format("строка {}", b + 1) : fmt::format("строки {}–{}", b + 1, b + k);
  std::size_t first = b > 0 ? b - 1 : 0;
  std::size_t end = std::min({file.size(), b + k + 1, first + kWindowLines});
  std::string shown;
  for (std::size_t i = first; i < end; ++i) shown += shown_line(i + 1, file[i]);
  std::string more;
  if (end < b + k) {
    std::size_t left = b + k - end;
    more = fmt::format("… ещё {} {} — Read с offset {}\n", left, russian_plural(left, "строка", "строки", "строк"),
                       end + 1);
  }
  return fmt::format(
      "old_string не найден в файле: такого текста в нём нет. {}. Ближе всего — {}, вот как это место выглядит сейчас "
      "(номер и табуляция в начале строки — не часть текста):\n{}{}{}",
      kAdvice, location, shown, more, difference_hint(file, old, b, k));
}

// "{n} {word}", or the bare word for one.
std::string counted(std::size_t n, std::string_view one, std::string_view few, std::string_view many) {
  if (n == 1) return std::string(one);
  return fmt::format("{} {}", n, russian_plural(n, one, few, many));
}

}  // namespace

std::string edit_not_found_report(std::string_view text, std::string_view old_string) {
  if (text.size() > kMaxAnalysedBytes)
    return fmt::format(
        "old_string не найден в файле: такого текста в нём нет. {}: найдите место поиском (Grep) и прочитайте его "
        "(Read с "
        "offset)",
        kAdvice);
  const std::vector<std::string_view> file = split_lines(text, CarriageReturn::keep);
  if (file.empty()) return "old_string не найден: файл пуст — текст в него записывает Write";
  const std::vector<std::string_view> old = old_lines(old_string);
  PlaceSearch::Best best = PlaceSearch(file, old).find();
  if (best.score < kAcceptScore)
    return fmt::format(
        "old_string не найден в файле, и похожего места в нём нет. {}: прочитайте нужную часть файла (Read) и возьмите "
        "текст оттуда точно",
        kAdvice);
  return place_report(file, old, best.start);
}

std::string describe_indent(std::string_view line) {
  std::string_view indent = line.substr(0, line.size() - trim_unicode_start(line).size());
  std::size_t tabs = 0, spaces = 0;
  for (std::size_t at = 0; at < indent.size();) {
    std::size_t length = utf8_decode(indent, at).value_or(Utf8Char{U' ', 1}).length;
    (indent[at] == '\t' ? tabs : spaces) += 1;
    at += length;
  }
  std::string tab_part = counted(tabs, "табуляция", "табуляции", "табуляций");
  std::string space_part = counted(spaces, "пробел", "пробела", "пробелов");
  if (tabs == 0 && spaces == 0) return "без отступа";
  if (tabs == 0) return space_part;
  if (spaces == 0) return tab_part;
  return fmt::format("{} и {}", tab_part, space_part);
}

std::string excerpt_around(std::string_view text, std::size_t position) {
  std::vector<std::size_t> starts = char_starts(text);
  std::size_t length = starts.size() - 1;
  std::size_t from = position > kExcerptBefore ? position - kExcerptBefore : 0;
  std::size_t to = std::min(position + kExcerptAfter, length);
  from = std::min(from, to);
  std::string out = position > kExcerptBefore ? "…" : "";
  out.append(text.substr(starts[from], starts[to] - starts[from]));
  if (position + kExcerptAfter < length) out += "…";
  return out;
}

}  // namespace velmo::tools
