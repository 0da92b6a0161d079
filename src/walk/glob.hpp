// Globs over "/"-separated relative paths: one pattern compiled once and matched against many
// paths, and sets of them matched at once.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::walk {

// How a glob reads. The defaults: "*" and "?" never match "/", "**" spans folders ("**/x" also
// matches "x"), backslash escapes the next character, case matters, and braces take no empty
// alternative.
struct GlobOptions {
  bool case_insensitive = false;
  bool literal_separator = true;
  bool backslash_escape = true;
  bool empty_alternates = false;
};

class Glob {
 public:
  // The error text says what is wrong with the pattern (an unclosed "[" or "{", …).
  static Result<Glob> compile(std::string_view pattern, const GlobOptions& options = {});

  Glob(Glob&&) noexcept;
  Glob& operator=(Glob&&) noexcept;
  ~Glob();

  bool matches(std::string_view path) const;
  const std::string& pattern() const;

 private:
  struct Impl;
  explicit Glob(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

// Many globs matched in one pass. Globs that are a literal path, a literal file name at any
// depth or an extension are answered without a regular expression. Safe to match from many
// threads at once.
class GlobSet {
 public:
  class Builder {
   public:
    Builder();
    Builder(Builder&&) noexcept;
    ~Builder();
    // The error text of Glob::compile.
    Status add(std::string_view pattern, const GlobOptions& options = {});
    Result<GlobSet> build() &&;

   private:
    friend class GlobSet;
    struct Parts;
    std::unique_ptr<Parts> m_parts;
  };

  GlobSet();  // matches nothing
  GlobSet(GlobSet&&) noexcept;
  GlobSet& operator=(GlobSet&&) noexcept;
  ~GlobSet();

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  bool is_match(std::string_view path) const;
  // The indexes (in the order added) of every glob that matches, ascending, into `out`.
  void matches(std::string_view path, std::vector<std::size_t>& out) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace velmo::walk
