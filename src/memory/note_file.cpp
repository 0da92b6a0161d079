// Note files byte for byte, ids, slugs, front matter values and times.
#include "memory/note_file.hpp"

#include "common/ascii.hpp"
#include "common/json_text.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <limits>
#include <system_error>
#include <vector>

namespace velmo {

namespace fs = std::filesystem;

namespace {

// Turns a note into the text of its file and back, and makes and checks the ids that name these
// files. Writing quotes a front matter value wherever plain YAML would read it differently, and
// reading undoes that quoting, so the two sides must change together. Reading does not fail: a
// missing or unusable field falls back to the index title, the id, the file's time or the type
// "user". Apart from the search for a free id, which asks the file system, the code works on its
// arguments alone.
constexpr std::size_t kMaxIdChars = 120;
constexpr std::size_t kMaxSlugBytes = 60;
constexpr std::size_t kMinSlugCut = 20;

bool is_ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Case is ignored because "Memory.md" and "MEMORY.md" are one file on some file systems.
bool is_memory_name(std::string_view text) { return ascii_lower(text) == "memory"; }

// The Latin spelling of a lower-case Cyrillic letter; nothing for other characters (ъ and ь are
// spelt by the empty text).
std::optional<std::string_view> latin_for(char32_t c) {
  struct Letter {
    char32_t cyrillic;
    std::string_view latin;
  };
  // Holds lower-case letters only; `note_slug` lowers the title before it looks here.
  static constexpr Letter kLetters[] = {
      {U'а', "a"},  {U'ә', "a"},  {U'б', "b"},   {U'в', "v"},  {U'г', "g"},  {U'ґ', "g"},  {U'ғ', "g"},
      {U'д', "d"},  {U'е', "e"},  {U'ё', "e"},   {U'э', "e"},  {U'є', "e"},  {U'ж', "zh"}, {U'з', "z"},
      {U'и', "i"},  {U'і', "i"},  {U'й', "y"},   {U'ы', "y"},  {U'к', "k"},  {U'қ', "k"},  {U'л', "l"},
      {U'м', "m"},  {U'н', "n"},  {U'ң', "n"},   {U'о', "o"},  {U'ө', "o"},  {U'п', "p"},  {U'р', "r"},
      {U'с', "s"},  {U'т', "t"},  {U'у', "u"},   {U'ў', "u"},  {U'ү', "u"},  {U'ұ', "u"},  {U'ф', "f"},
      {U'х', "kh"}, {U'ц', "ts"}, {U'ч', "ch"},  {U'ш', "sh"}, {U'щ', "shch"}, {U'ю', "yu"}, {U'я', "ya"},
      {U'ї', "yi"}, {U'һ', "h"},  {U'ъ', ""},    {U'ь', ""},
  };
  for (const Letter& letter : kLetters) {
    if (letter.cyrillic == c) return letter.latin;
  }
  // Nothing differs from the empty text: an unknown character becomes a dash in the slug, while ъ
  // just vanishes, so "объём" gives "obem".
  return std::nullopt;
}

void trim_dashes(std::string& slug, bool front) {
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  if (!front) return;
  std::size_t lead = slug.find_first_not_of('-');
  slug.erase(0, lead == std::string::npos ? slug.size() : lead);
}

// Whole number with an optional sign (both "+" and "-"), nothing else.
template <class T>
std::optional<T> parse_whole(std::string_view text, bool allow_sign) {
  // `from_chars` reads a "-" but no "+", so the plus is taken off by hand.
  if (allow_sign && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || (!allow_sign && text.front() == '-')) return std::nullopt;
  if (text.front() == '-' && text.size() > 1 && text[1] == '+') return std::nullopt;
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses numbers too large for the type as well as leftovers, as in "12x".
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Days since 1970-01-01 in the proleptic Gregorian calendar; the day may run past its month.
__int128 days_from_civil(__int128 year, int month, int day) {
  // Years are counted from March, which puts the leap day at the end. 1970-01-01 becomes year
  // 1969, era 4, year of era 369, day of year 306, day of era 135080; 4 * 146097 + 135080 - 719468
  // is 0. The 128-bit type leaves room for a year of any 64-bit value.
  year -= month <= 2 ? 1 : 0;
  const __int128 era = (year >= 0 ? year : year - 399) / 400;
  const __int128 yoe = year - era * 400;
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  int month;
  int day;
};

// The inverse of `days_from_civil`: day 0 gives era 4 and day of era 135080, then year 369, day of
// year 306 and month index 10. Index 10 is January, which belongs to the next calendar year, hence
// 1970-01-01.
Civil civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Rounds down where "/" rounds towards zero: -1 by 86400 is -1, so a moment before 1970 falls on
// the day before.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::optional<std::int64_t> parse_clock(std::string_view text) {
  // Only the first eight characters count, so a fraction or a zone after "10:20:30" is not looked
  // at.
  if (text.size() >= 8) text = text.substr(0, 8);
  std::array<std::string_view, 3> parts;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::size_t colon = text.find(':');
    // The first two parts must end at a colon and the third must not, so exactly two colons are
    // accepted.
    if ((colon == std::string_view::npos) != (i == 2)) return std::nullopt;
    parts[i] = text.substr(0, colon);
    text = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  }
  auto hours = parse_whole<std::int64_t>(parts[0], false);
  auto minutes = parse_whole<std::int64_t>(parts[1], false);
  auto seconds = parse_whole<std::int64_t>(parts[2], false);
  // Lower bounds need no test because a sign is refused. Second 60 is let through for leap seconds
  // and counts as the start of the next minute.
  if (!hours || !minutes || !seconds || *hours > 23 || *minutes > 59 || *seconds > 60) return std::nullopt;
  return *hours * 3600 + *minutes * 60 + *seconds;
}

std::optional<std::int64_t> parse_date_time(std::string_view text) {
  std::size_t split = text.find_first_of("T ");
  std::string_view date = text.substr(0, split);
  std::optional<std::string_view> clock;
  if (split != std::string_view::npos) clock = text.substr(split + 1);

  std::array<std::string_view, 3> pieces;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::size_t dash = date.find('-');
    if (dash == std::string_view::npos && i < 2) return std::nullopt;
    pieces[i] = date.substr(0, dash);
    date = dash == std::string_view::npos ? std::string_view() : date.substr(dash + 1);
  }
  auto year = parse_whole<std::int64_t>(pieces[0], true);
  auto month = parse_whole<int>(pieces[1], true);
  auto day = parse_whole<int>(pieces[2], true);
  // The day is not held against the month's length: 2023-02-31 is read as 3 March.
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;

  __int128 seconds = days_from_civil(*year, *month, *day) * 86400;
  if (clock) {
    auto of_day = parse_clock(*clock);
    if (!of_day) return std::nullopt;
    seconds += *of_day;
  }
  // The sum is made in 128 bits, so a far year is refused here and does not overflow. A date
  // without a clock means midnight.
  if (seconds > std::numeric_limits<std::int64_t>::max() || seconds < std::numeric_limits<std::int64_t>::min()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(seconds);
}

// Tells whether YAML could take the text for a number: "12", ".5", "1." and "1e5" are, while "."
// and "1e" are not.
bool is_float_text(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  const std::string word = ascii_lower(text);
  if (word == "inf" || word == "infinity" || word == "nan") return true;
  auto digits = [&](std::size_t& at) {
    std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at - start;
  };
  std::size_t at = 0;
  std::size_t mantissa = digits(at);
  if (at < text.size() && text[at] == '.') {
    ++at;
    mantissa += digits(at);
  }
  if (mantissa == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (digits(at) == 0) return false;
  }
  return at == text.size();
}

bool has_control(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto decoded = utf8_decode(text, at);
    if (!decoded) {
      // Bytes that are not UTF-8 are stepped over one at a time and do not count as control
      // characters.
      ++at;
      continue;
    }
    if (is_unicode_control(decoded->code_point)) return true;
    at += decoded->length;
  }
  return false;
}

bool needs_quotes(std::string_view value) {
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%`@";
  static constexpr std::array<std::string_view, 8> kWords{"~", "no", "on", "yes", "off", "true", "null", "false"};
  // Plain values lose their outer white space when read, and an empty one would look like the
  // start of a nested block.
  if (value.empty() || trim_unicode(value).size() != value.size() || has_control(value)) return true;
  if (kIndicators.find(value.front()) != std::string_view::npos) return true;
  // Inside a plain value ": " starts a mapping and " #" a comment; a colon or hash without the
  // space is harmless.
  if (value.find(": ") != std::string_view::npos || value.find(" #") != std::string_view::npos) return true;
  if (value.back() == ':') return true;
  const std::string lower = unicode_lower(value);
  for (std::string_view word : kWords) {
    if (lower == word) return true;
  }
  // Words such as "yes" and numbers such as "12" are quoted so that other YAML readers also see
  // text.
  return is_float_text(value);
}

// A JSON string is also a valid double-quoted YAML value, and `unquote` reads it back with the
// JSON parser.
std::string json_string_literal(std::string_view value) {
  std::string out;
  append_json_string(out, value);
  return out;
}

// A front matter value (trimmed) without its quotes or trailing comment.
std::string unquote(std::string_view value) {
  if (!value.empty() && value.front() == '"') {
    // The last argument turns exceptions off: a bad value comes back as discarded, and its text is
    // then kept without the outer quotes.
    auto parsed = nlohmann::json::parse(value, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_string()) return parsed.get<std::string>();
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
  }
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    std::string_view inner = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t at = 0; at < inner.size(); ++at) {
      out += inner[at];
      // In single quotes a doubled quote stands for one: 'it''s' gives it's.
      if (inner[at] == '\'' && at + 1 < inner.size() && inner[at + 1] == '\'') ++at;
    }
    return out;
  }
  return std::string(trim_unicode_end(value.substr(0, value.find(" #"))));
}

// `body` is a view into the text being read, so that text must outlive this struct.
struct FrontMatter {
  std::map<std::string, std::string> fields;
  std::string_view body;
};

// The lines after the opening "---": the fields, and the body after the closing line; nothing
// when no line closes the block.
std::optional<FrontMatter> read_front_matter(std::string_view rest) {
  FrontMatter front;
  std::optional<std::string> parent;
  while (true) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (end == std::string_view::npos && rest.empty()) return std::nullopt;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only the end of the line is trimmed, so an indented "---" does not close the block.
    if (trim_unicode_end(line) == "---") {
      front.body = rest;
      return front;
    }
    const bool last = end == std::string_view::npos;
    std::string_view trimmed = trim_unicode(line);
    const std::size_t colon = trimmed.find(':');
    if (!trimmed.empty() && trimmed.front() != '#' && colon != std::string_view::npos) {
      std::string key(trim_unicode(trimmed.substr(0, colon)));
      std::string value = unquote(trim_unicode(trimmed.substr(colon + 1)));
      const bool nested = line.front() == ' ' || line.front() == '\t';
      // Looks at the raw value: a description written as "" is a field with empty text, whereas
      // "metadata:" with nothing after it opens a group.
      const bool empty_value = trim_unicode(trimmed.substr(colon + 1)).empty();
      if (nested) {
        // An indented key is stored under its parent: "type" below "metadata:" becomes
        // "metadata.type". Without a parent it is dropped, and deeper levels are not told apart.
        if (parent) front.fields[fmt::format("{}.{}", *parent, key)] = std::move(value);
      } else if (empty_value) {
        parent = std::move(key);
      } else {
        // A plain top-level field ends the group, so indented lines after it do not join the
        // earlier parent.
        parent.reset();
        front.fields[std::move(key)] = std::move(value);
      }
    }
    if (last) return std::nullopt;
  }
}

std::string field(const std::map<std::string, std::string>& fields, std::string_view key) {
  auto found = fields.find(std::string(key));
  return found == fields.end() ? std::string() : found->second;
}

// The first of the keys whose field is not empty.
std::string first_filled(const std::map<std::string, std::string>& fields, std::string_view a, std::string_view b) {
  std::string value = field(fields, a);
  return value.empty() ? field(fields, b) : value;
}

// `checked_note` in memory.cpp holds the same four names; a new type has to go into both, or it
// would be refused on saving or read back as "user".
bool is_note_type(std::string_view type) {
  return type == "user" || type == "feedback" || type == "project" || type == "reference";
}

}  // namespace

// Guards the file name made from an id: no path separators or other characters that Windows
// forbids, no leading dot, no control characters, no broken UTF-8, and not the name of the index.
// The length is tested first because `front` needs a non-empty id.
Status check_note_id(std::string_view id) {
  auto refuse = [] { return fail("недопустимый id заметки"); };
  const std::size_t chars = utf8_char_count(id);
  if (chars == 0 || chars > kMaxIdChars || id.front() == '.' || is_memory_name(id)) return refuse();
  static constexpr std::u32string_view kForbidden = U"/\\:*?\"<>|";
  for (std::size_t at = 0; at < id.size();) {
    auto decoded = utf8_decode(id, at);
    if (!decoded) return refuse();
    if (is_unicode_control(decoded->code_point) || kForbidden.find(decoded->code_point) != std::u32string_view::npos) {
      return refuse();
    }
    at += decoded->length;
  }
  return {};
}

// "Привет, мир!" gives "privet-mir": letters are spelt in Latin, and each run of other characters
// becomes one dash, with none at either end.
std::string note_slug(std::string_view title) {
  const std::string lower = unicode_lower(title);
  std::string slug;
  auto separate = [&] {
    if (!slug.empty() && slug.back() != '-') slug += '-';
  };
  for (std::size_t at = 0; at < lower.size();) {
    auto decoded = utf8_decode(lower, at);
    if (!decoded) {
      separate();
      ++at;
      continue;
    }
    at += decoded->length;
    const char32_t c = decoded->code_point;
    if (is_ascii_alnum(c)) {
      slug += static_cast<char>(c);
    } else if (auto latin = latin_for(c)) {
      slug += *latin;
    } else {
      separate();
    }
  }
  trim_dashes(slug, true);
  if (slug.size() > kMaxSlugBytes) {
    // Cuts at the last dash within the first 60 bytes if at least 20 bytes remain, else in
    // mid-word at 60. The slug is pure ASCII by now, so no character is split.
    std::size_t dash = std::string_view(slug).substr(0, kMaxSlugBytes).rfind('-');
    slug.resize(dash != std::string::npos && dash >= kMinSlugCut ? dash : kMaxSlugBytes);
    trim_dashes(slug, false);
  }
  // A title with no letter that can be spelt, such as one of emoji only, still needs a file name.
  if (slug.empty()) slug = "note";
  return slug;
}

// The caller holds the memory lock, so a free name stays free within this process until the file
// is written. Numbers start at 2: a taken "plan" leads to "plan-2", and the slug "memory" to
// "memory-2" at the earliest.
std::string new_note_id(std::string_view title, const fs::path& notes_dir) {
  const std::string slug = note_slug(title);
  auto taken = [&](const std::string& candidate) {
    std::error_code error;  // a failing query counts as free
    return fs::exists(notes_dir / fmt::format("{}.md", candidate), error);
  };
  if (!is_memory_name(slug) && !taken(slug)) return slug;
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = fmt::format("{}-{}", slug, n);
    if (!taken(candidate)) return candidate;
  }
}

std::string yaml_scalar(std::string_view value) {
  return needs_quotes(value) ? json_string_literal(value) : std::string(value);
}

std::string utc_timestamp(std::int64_t seconds) {
  const std::int64_t days = floor_div(seconds, 86400);
  // Lies between 0 and 86399 because `days` was rounded down: -1 gives 1969-12-31T23:59:59Z.
  const std::int64_t of_day = seconds - days * 86400;
  const Civil date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day, of_day / 3600,
                     of_day / 60 % 60, of_day % 60);
}

// `name` is for other readers: `read_memory_note` takes the id from its argument. A "---" line
// within the text does no harm, as reading stops at the first closing line.
std::string note_file_text(const MemoryNote& note) {
  return fmt::format("---\nname: {}\ntitle: {}\ndescription: {}\nmetadata:\n  type: {}\n  created: {}\n  updated: {}\n---\n\n{}\n",
                     yaml_scalar(note.id), yaml_scalar(note.title), yaml_scalar(note.description),
                     yaml_scalar(note.type), utc_timestamp(note.created), utc_timestamp(note.updated), note.text);
}

MemoryNote read_memory_note(std::string_view id, std::string_view text, const IndexTitles& titles,
                            std::int64_t file_time) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::optional<FrontMatter> front;
  if (text.starts_with("---\n")) front = read_front_matter(text.substr(4));
  if (text.starts_with("---\r\n")) front = read_front_matter(text.substr(5));
  // Without front matter, or when the block is not closed, the whole text is the body.
  if (!front) front = FrontMatter{{}, text};
  const auto& fields = front->fields;

  MemoryNote note;
  note.id = std::string(id);
  // The nested key is tried first, then the top-level one, so files with flat fields are read too.
  note.type = first_filled(fields, "metadata.type", "type");
  if (!is_note_type(note.type)) note.type = "user";
  auto time_of = [&](std::string_view key) {
    std::string value = first_filled(fields, fmt::format("metadata.{}", key), key);
    return parse_note_time(value).value_or(file_time);
  };
  note.created = time_of("created");
  // Keeps the same order of times as saving does, whatever the file says.
  note.updated = std::max(note.created, time_of("updated"));

  note.title = field(fields, "title");
  if (note.title.empty()) {
    auto indexed = titles.find(note.id);
    if (indexed != titles.end()) {
      note.title = indexed->second;
    } else {
      // The last resort for a title is the id with spaces for dashes: "my-note" reads as "my
      // note".
      note.title = note.id;
      for (char& c : note.title) {
        if (c == '-') c = ' ';
      }
    }
  }
  note.description = field(fields, "description");

  std::string_view body = front->body;
  while (!body.empty() && (body.front() == '\r' || body.front() == '\n')) body.remove_prefix(1);
  // Leading line breaks are already gone, but the first line keeps its indent.
  note.text = std::string(trim_unicode_end(body));
  return note;
}

std::optional<std::int64_t> parse_note_time(std::string_view text) {
  text = trim_unicode(text);
  // A whole number is taken as seconds since 1970 before any date is tried, so "2024" is a moment
  // in 1970 and not a year. Empty text fits neither form, and the caller falls back to the file's
  // time.
  if (auto seconds = parse_whole<std::int64_t>(text, true)) return seconds;
  return parse_date_time(text);
}

}  // namespace velmo
