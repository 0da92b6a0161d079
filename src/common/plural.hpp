// The form of a Russian noun that goes with a count.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmo {

// `one` for 1, 21, 101 …; `few` for 2–4, 22–24 …; `many` for 0, 5–20, 25–30, 111–114 …
constexpr std::string_view russian_plural(std::uint64_t n, std::string_view one, std::string_view few,
                                          std::string_view many) {
  const std::uint64_t tens = n % 100, units = n % 10;
  if (units == 1 && tens != 11) return one;
  if (units >= 2 && units <= 4 && (tens < 12 || tens > 14)) return few;
  return many;
}

}  // namespace velmo
