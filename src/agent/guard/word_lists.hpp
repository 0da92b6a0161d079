// Tests of a word against the guard's fixed lists of words, names and options.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>

namespace velmo::guard {

// The parts joined by single blanks, empty parts included as they are.
inline std::string join_words(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

// A blank inside one line of a script: space, tab or carriage return.
constexpr bool is_line_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

template <class List>
bool is_one_of(std::string_view text, const List& list) {
  return std::find(std::begin(list), std::end(list), text) != std::end(list);
}

inline bool is_one_of(std::string_view text, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

template <class List>
bool contains_any(std::string_view text, const List& parts) {
  return std::any_of(std::begin(parts), std::end(parts),
                     [&](std::string_view part) { return text.find(part) != std::string_view::npos; });
}

template <class List>
bool ends_with_any(std::string_view text, const List& endings) {
  return std::any_of(std::begin(endings), std::end(endings), [&](std::string_view end) { return text.ends_with(end); });
}

// Whether some argument (texts or views) is exactly one of the words.
template <class Args, class List>
bool has_any_of(const Args& args, const List& words) {
  return std::any_of(std::begin(args), std::end(args), [&](std::string_view arg) { return is_one_of(arg, words); });
}

template <class Args>
bool has_any_of(const Args& args, std::initializer_list<std::string_view> words) {
  return std::any_of(std::begin(args), std::end(args), [&](std::string_view arg) { return is_one_of(arg, words); });
}

} // namespace velmo::guard
