// Failures travel as values: a Result holds either the value or the user-facing message.
#pragma once

#include <expected>
#include <string>

namespace velmo {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

} // namespace velmo

// TRY(expr): evaluates a Result; on failure returns its error from the enclosing function,
// otherwise yields the value (void for a Status).
#define TRY(expr)                                                   \
  ({                                                                \
    auto&& try_result_ = (expr);                                    \
    if (!try_result_) return ::std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                                 \
  })
