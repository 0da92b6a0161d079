/*
 * Turns a free-form list of file types into file globs. The data is one flat array of strings, cut
 * at compile time into FileType rows whose views point back into that array. At run time
 * build_type_filter splits the text into pieces, strips and lowercases each one, maps it through
 * the alias list and looks it up in the rows. A short plain word that names no row is taken as a
 * file extension, and a piece that is neither fails the whole call. The tables are constants and
 * nothing else is shared, so calls do not affect each other.
 */
#include "agent/tools/grep_types.hpp"

#include "common/unicode.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace velmo::tools {

namespace {

// The file types: each row is its one or two names, each ending in ":", then its globs in the
// order they are added. Compiled in; k_file_types cuts it into rows at compile time.
// clang-format off
constexpr std::string_view k_type_table[] = {
    "ada:", "*.adb", "*.ads",
    "agda:", "*.agda", "*.lagda",
    "aidl:", "*.aidl",
    "alire:", "alire.toml",
    "amake:", "*.mk", "*.bp",
    "asciidoc:", "*.adoc", "*.asc", "*.asciidoc",
    "asm:", "*.asm", "*.s", "*.S",
    "asp:", "*.aspx", "*.aspx.cs", "*.aspx.vb", "*.ascx", "*.ascx.cs", "*.ascx.vb", "*.asp",
    "ats:", "*.ats", "*.dats", "*.sats", "*.hats",
    "avro:", "*.avdl", "*.avpr", "*.avsc",
    "awk:", "*.awk",
    "bat:", "batch:", "*.bat",
    "bazel:", "*.bazel", "*.bzl", "*.BUILD", "*.bazelrc", "BUILD", "MODULE.bazel", "WORKSPACE",
        "WORKSPACE.bazel", "WORKSPACE.bzlmod",
    "bitbake:", "*.bb", "*.bbappend", "*.bbclass", "*.conf", "*.inc",
    "boxlang:", "*.bx", "*.bxm", "*.bxs",
    "brotli:", "*.br",
    "buildstream:", "*.bst",
    "bzip2:", "*.bz2", "*.tbz2",
    "c:", "*.[chH]", "*.[chH].in", "*.cats",
    "cabal:", "*.cabal",
    "candid:", "*.did",
    "carp:", "*.carp",
    "cbor:", "*.cbor",
    "ceylon:", "*.ceylon",
    "cfml:", "*.cfc", "*.cfm",
    "clojure:", "*.clj", "*.cljc", "*.cljs", "*.cljx",
    "cmake:", "*.cmake", "CMakeLists.txt",
    "cmd:", "*.bat", "*.cmd",
    "cml:", "*.cml",
    "coffeescript:", "*.coffee",
    "config:", "*.cfg", "*.conf", "*.config", "*.ini",
    "container:", "*Containerfile*", "*Dockerfile*",
    "coq:", "*.v",
    "cpp:", "*.[ChH]", "*.cc", "*.[ch]pp", "*.[ch]xx", "*.hh", "*.inl", "*.[ChH].in", "*.cc.in",
        "*.[ch]pp.in", "*.[ch]xx.in", "*.hh.in",
    "creole:", "*.creole",
    "crystal:", "Projectfile", "*.cr", "*.ecr", "shard.yml",
    "cs:", "*.cs",
    "csharp:", "*.cs",
    "cshtml:", "*.cshtml",
    "csproj:", "*.csproj",
    "css:", "*.css", "*.scss",
    "csv:", "*.csv",
    "cuda:", "*.cu", "*.cuh",
    "cython:", "*.pyx", "*.pxi", "*.pxd",
    "d:", "*.d",
    "dart:", "*.dart",
    "devicetree:", "*.dts", "*.dtsi", "*.dtso",
    "dhall:", "*.dhall",
    "diff:", "*.patch", "*.diff",
    "dita:", "*.dita", "*.ditamap", "*.ditaval",
    "docker:", "*Dockerfile*",
    "dockercompose:", "docker-compose.yml", "docker-compose.yaml", "docker-compose.*.yml",
        "docker-compose.*.yaml", "compose.yml", "compose.yaml",
    "dts:", "*.dts", "*.dtsi", "*.dtso",
    "dvc:", "Dvcfile", "*.dvc",
    "ebuild:", "*.ebuild", "*.eclass",
    "edn:", "*.edn",
    "elisp:", "*.el",
    "elixir:", "*.ex", "*.eex", "*.exs", "*.heex", "*.leex", "*.livemd",
    "elm:", "*.elm",
    "erb:", "*.erb",
    "erlang:", "*.erl", "*.hrl",
    "fennel:", "*.fnl",
    "fidl:", "*.fidl",
    "fish:", "*.fish",
    "flatbuffers:", "*.fbs",
    "fortran:", "*.f", "*.F", "*.f77", "*.F77", "*.pfo", "*.f90", "*.F90", "*.f95", "*.F95",
    "fsharp:", "*.fs", "*.fsx", "*.fsi",
    "fut:", "*.fut",
    "gap:", "*.g", "*.gap", "*.gi", "*.gd", "*.tst",
    "gdscript:", "*.gd",
    "gleam:", "*.gleam",
    "gn:", "*.gn", "*.gni",
    "go:", "*.go",
    "gprbuild:", "*.gpr",
    "gradle:", "*.gradle", "*.gradle.kts", "gradle.properties", "gradle-wrapper.*", "gradlew", "gradlew.bat",
    "graphql:", "*.graphql", "*.graphqls", "*.gql",
    "groovy:", "*.groovy", "*.gradle",
    "gzip:", "*.gz", "*.tgz",
    "h:", "*.h", "*.hh", "*.hpp",
    "haml:", "*.haml",
    "hare:", "*.ha",
    "haskell:", "*.hs", "*.lhs", "*.cpphs", "*.c2hs", "*.hsc",
    "hbs:", "*.hbs",
    "hs:", "*.hs", "*.lhs",
    "html:", "*.htm", "*.html", "*.ejs",
    "hurl:", "*.hurl",
    "hy:", "*.hy",
    "idris:", "*.idr", "*.lidr",
    "janet:", "*.janet",
    "java:", "*.java", "*.jsp", "*.jspx", "*.properties",
    "jinja:", "*.j2", "*.jinja", "*.jinja2",
    "jl:", "*.jl",
    "js:", "*.js", "*.jsx", "*.vue", "*.cjs", "*.mjs",
    "json:", "*.json", "composer.lock", "*.sarif",
    "jsonl:", "*.jsonl",
    "julia:", "*.jl",
    "jupyter:", "*.ipynb",
    "k:", "*.k",
    "kconfig:", "Kconfig", "Kconfig.*",
    "kotlin:", "*.kt", "*.kts",
    "lean:", "*.lean",
    "less:", "*.less",
    "license:", "COPYING", "COPYING[.-]*", "COPYRIGHT", "COPYRIGHT[.-]*", "EULA", "EULA[.-]*", "licen[cs]e",
        "licen[cs]e.*", "LICEN[CS]E", "LICEN[CS]E[.-]*", "*[.-]LICEN[CS]E*", "NOTICE", "NOTICE[.-]*",
        "PATENTS", "PATENTS[.-]*", "UNLICEN[CS]E", "UNLICEN[CS]E[.-]*", "agpl[.-]*", "gpl[.-]*", "lgpl[.-]*",
        "AGPL-*[0-9]*", "APACHE-*[0-9]*", "BSD-*[0-9]*", "CC-BY-*", "GFDL-*[0-9]*", "GNU-*[0-9]*",
        "GPL-*[0-9]*", "LGPL-*[0-9]*", "MIT-*[0-9]*", "MPL-*[0-9]*", "OFL-*[0-9]*",
    "lilypond:", "*.ly", "*.ily",
    "lisp:", "*.el", "*.jl", "*.lisp", "*.lsp", "*.sc", "*.scm",
    "llvm:", "*.ll",
    "lock:", "*.lock", "package-lock.json", "npm-shrinkwrap.json", "pnpm-lock.yaml",
    "log:", "*.log",
    "lua:", "*.lua",
    "lz4:", "*.lz4",
    "lzma:", "*.lzma",
    "m4:", "*.ac", "*.m4",
    "make:", "[Gg][Nn][Uu]makefile", "[Mm]akefile", "[Gg][Nn][Uu]makefile.am", "[Mm]akefile.am",
        "[Gg][Nn][Uu]makefile.in", "[Mm]akefile.in", "Makefile.*", "*.mk", "*.mak",
    "mako:", "*.mako", "*.mao",
    "man:", "*.[0-9lnpx]", "*.[0-9][cEFMmpSx]",
    "markdown:", "md:", "*.markdown", "*.md", "*.mdown", "*.mdwn", "*.mkd", "*.mkdn", "*.mdx",
    "matlab:", "*.m",
    "meson:", "meson.build", "meson_options.txt", "meson.options",
    "minified:", "*.min.html", "*.min.css", "*.min.js",
    "mint:", "*.mint",
    "mk:", "mkfile",
    "ml:", "*.ml",
    "mojo:", "*.mojo", "*.🔥",
    "motoko:", "*.mo",
    "msbuild:", "*.csproj", "*.fsproj", "*.vcxproj", "*.proj", "*.props", "*.targets", "*.sln", "*.slnf",
    "nim:", "*.nim", "*.nimf", "*.nimble", "*.nims",
    "nix:", "*.nix",
    "objc:", "*.h", "*.m",
    "objcpp:", "*.h", "*.mm",
    "ocaml:", "*.ml", "*.mli", "*.mll", "*.mly",
    "org:", "*.org", "*.org_archive",
    "pants:", "BUILD",
    "pascal:", "*.pas", "*.dpr", "*.lpr", "*.pp", "*.inc",
    "pdf:", "*.pdf",
    "perl:", "*.perl", "*.pl", "*.PL", "*.plh", "*.plx", "*.pm", "*.t",
    "php:", "*.php", "*.php3", "*.php4", "*.php5", "*.php7", "*.php8", "*.pht", "*.phtml",
    "pkgbuild:", "PKGBUILD",
    "po:", "*.po",
    "pod:", "*.pod",
    "postscript:", "*.eps", "*.ps",
    "prolog:", "*.pl", "*.pro", "*.prolog", "*.P",
    "proto:", "protobuf:", "*.proto",
    "ps:", "*.cdxml", "*.ps1", "*.ps1xml", "*.psd1", "*.psm1",
    "puppet:", "*.epp", "*.erb", "*.pp", "*.rb",
    "purs:", "*.purs",
    "py:", "python:", "*.py", "*.pyi",
    "qmake:", "*.pro", "*.pri", "*.prf",
    "qml:", "*.qml",
    "qrc:", "*.qrc",
    "qui:", "*.ui",
    "r:", "*.R", "*.r", "*.Rmd", "*.Rnw",
    "racket:", "*.rkt",
    "raku:", "*.raku", "*.rakumod", "*.rakudoc", "*.rakutest", "*.p6", "*.pl6", "*.pm6",
    "rdoc:", "*.rdoc",
    "readme:", "README*", "*README",
    "reasonml:", "*.re", "*.rei",
    "red:", "*.r", "*.red", "*.reds",
    "rescript:", "*.res", "*.resi",
    "robot:", "*.robot",
    "rocq:", "*.v",
    "rst:", "*.rst",
    "ruby:", "config.ru", "Gemfile", ".irbrc", "Rakefile", "*.gemspec", "*.rb", "*.rbw", "*.rake",
    "rust:", "*.rs",
    "sass:", "*.sass", "*.scss",
    "scala:", "*.scala", "*.sbt", "*.sc",
    "scdoc:", "*.scd", "*.scdoc",
    "seed7:", "*.sd7", "*.s7i",
    "sh:", ".env", ".login", ".logout", ".profile", "profile", ".bash_login", "bash_login", ".bash_logout",
        "bash_logout", ".bash_profile", "bash_profile", ".bashrc", "bashrc", "*.bashrc", ".cshrc", "*.cshrc",
        ".kshrc", "*.kshrc", ".tcshrc", ".zshenv", "zshenv", ".zlogin", "zlogin", ".zlogout", "zlogout",
        ".zprofile", "zprofile", ".zshrc", "zshrc", "*.bash", "*.csh", "*.env", "*.ksh", "*.sh", "*.tcsh",
        "*.zsh",
    "slim:", "*.skim", "*.slim", "*.slime",
    "smarty:", "*.tpl",
    "sml:", "*.sml", "*.sig",
    "solidity:", "*.sol",
    "soy:", "*.soy",
    "spark:", "*.spark",
    "spec:", "*.spec",
    "sql:", "*.sql", "*.psql",
    "ssa:", "*.ssa",
    "stylus:", "*.styl",
    "sv:", "*.v", "*.vg", "*.sv", "*.svh", "*.h",
    "svelte:", "*.svelte", "*.svelte.js", "*.svelte.ts",
    "svg:", "*.svg",
    "swift:", "*.swift",
    "swig:", "*.def", "*.i",
    "systemd:", "*.automount", "*.conf", "*.device", "*.link", "*.mount", "*.path", "*.scope", "*.service",
        "*.slice", "*.socket", "*.swap", "*.target", "*.timer",
    "taskpaper:", "*.taskpaper",
    "tcl:", "*.tcl",
    "tex:", "*.tex", "*.ltx", "*.cls", "*.sty", "*.bib", "*.dtx", "*.ins",
    "texinfo:", "*.texi", "*.texinfo", "*.txi",
    "textile:", "*.textile",
    "tf:", "*.tf", "*.tf.json", "*.tfvars", "*.tfvars.json", "*.terraformrc", "terraform.rc", "*.tfrc",
        "*.terraform.lock.hcl",
    "thrift:", "*.thrift",
    "toml:", "*.toml", "Cargo.lock",
    "ts:", "typescript:", "*.ts", "*.tsx", "*.cts", "*.mts",
    "twig:", "*.twig",
    "txt:", "*.txt",
    "typoscript:", "*.typoscript", "*.ts",
    "typst:", "*.typ",
    "usd:", "*.usd", "*.usda", "*.usdc",
    "v:", "*.v", "*.vsh",
    "vala:", "*.vala",
    "vb:", "*.vb",
    "vcl:", "*.vcl",
    "verilog:", "*.v", "*.vh", "*.sv", "*.svh",
    "vhdl:", "*.vhd", "*.vhdl",
    "vim:", "*.vim", ".vimrc", ".gvimrc", "vimrc", "gvimrc", "_vimrc", "_gvimrc",
    "vimscript:", "*.vim", ".vimrc", ".gvimrc", "vimrc", "gvimrc", "_vimrc", "_gvimrc",
    "vue:", "*.vue",
    "webidl:", "*.idl", "*.webidl", "*.widl",
    "wgsl:", "*.wgsl",
    "wiki:", "*.mediawiki", "*.wiki",
    "xml:", "*.xml", "*.xml.dist", "*.dtd", "*.xsl", "*.xslt", "*.xsd", "*.xjb", "*.rng", "*.sch", "*.xhtml",
    "xz:", "*.xz", "*.txz",
    "yacc:", "*.y",
    "yaml:", "*.yaml", "*.yml",
    "yang:", "*.yang",
    "z:", "*.Z",
    "zig:", "*.zig", "*.zon",
    "zsh:", ".zshenv", "zshenv", ".zlogin", "zlogin", ".zlogout", "zlogout", ".zprofile", "zprofile",
        ".zshrc", "zshrc", "*.zsh",
    "zstd:", "*.zst", "*.zstd",
};
// clang-format on

constexpr bool is_type_name(std::string_view entry) { return entry.ends_with(':'); }

// Cuts the last character without looking at it, so the caller must pass an entry known to be a
// name: "c:" gives "c". The result is a view into the table, not a copy.
constexpr std::string_view without_colon(std::string_view name) { return name.substr(0, name.size() - 1); }

// Counts only the first name of each run of names, so "bat:", "batch:", "*.bat" adds one row, not
// two. It is a pass of its own because the array in k_file_types needs its size as a constant
// before any row can be filled.
constexpr std::size_t type_row_count() {
  std::size_t rows = 0;
  for (std::size_t i = 0; i < std::size(k_type_table); ++i) {
    // The test for i == 0 must come first, as it keeps the look back at i - 1 inside the array.
    if (is_type_name(k_type_table[i]) && (i == 0 || !is_type_name(k_type_table[i - 1]))) ++rows;
  }
  return rows;
}

// Walks the table once with a single index that only moves forward. For "bat:", "batch:", "*.bat"
// the row gets name "bat", other_name "batch" and a span of one glob. Names and spans refer to
// k_type_table, which lives as long as the process, so rows may be handed out freely.
constexpr auto k_file_types = [] {
  std::array<FileType, type_row_count()> rows{};
  constexpr std::size_t end = std::size(k_type_table);
  std::size_t at = 0;
  for (FileType& row : rows) {
    // At the top of each turn `at` stands on a name: it is either 0 or where the glob loop of the
    // row before stopped.
    row.name = without_colon(k_type_table[at++]);
    // There is no bound check here: a name as the very last entry would make this read past the
    // array, which constant evaluation rejects as a compile error. A third name is not consumed,
    // so it leaves the row without globs for the check below to find.
    if (is_type_name(k_type_table[at])) row.other_name = without_colon(k_type_table[at++]);
    const std::size_t first = at;
    while (at < end && !is_type_name(k_type_table[at])) ++at;
    // Only a pointer and a length are kept. The loop above stops at the next name, or at `end` for
    // the last row, which has no name after it.
    row.globs = std::span<const std::string_view>(k_type_table + first, at - first);
  }
  return rows;
}();

// Three names in a row show up here as empty globs, since the glob loop stops at once on the
// third. The colon tests catch a doubled colon: "x::" loses one and would still end in another, a
// name that no lookup is meant to use.
constexpr bool every_row_well_formed() {
  for (const FileType& row : k_file_types) {
    if (row.globs.empty() || is_type_name(row.name) || is_type_name(row.other_name)) return false;
  }
  return true;
}
// Must be changed along with the table whenever a row is added or removed. It also guards a case
// the next check cannot see: a lone name without globs, followed by a row with one name, is read
// as a single row with two names, so the count comes out one short.
static_assert(k_file_types.size() == 219);
static_assert(every_row_well_formed(), "a row with three names or without globs");

// One alias step, applied before the table lookup and not repeated on its own result. It is needed
// where the plain word would be refused, as "c++" is for its plus signs, or would find less: "kt"
// as a bare extension gives only "*.kt", while "kotlin" adds "*.kts".
struct TypeAlias {
  // Compared exactly with a token already stripped and lowercased, so it must be lower case and
  // must not start with a star or a dot.
  std::string_view given;
  // Should be a name from the table; any other word would go on to the bare-extension rule.
  std::string_view used;
};

// Other names that people and models give to a type; the first match wins.
constexpr TypeAlias k_type_aliases[] = {
    {"javascript", "js"}, {"golang", "go"},       {"rs", "rust"},          {"yml", "yaml"},
    {"kt", "kotlin"},     {"rb", "ruby"},         {"bash", "sh"},          {"shell", "sh"},
    {"c++", "cpp"},       {"cplusplus", "cpp"},   {"c#", "csharp"},        {"dockerfile", "docker"},
    {"makefile", "make"}, {"objectivec", "objc"}, {"objective-c", "objc"}, {"powershell", "ps"},
    {"terraform", "tf"},  {"text", "txt"},        {"plaintext", "txt"},
};

// Counted in bytes, which equal characters here because only ASCII passes the check. A word of 16
// still counts as an extension, one of 17 does not.
constexpr std::size_t k_bare_extension_chars = 16;

// Braces and the bar let glob or regex habits through: "{ts,tsx}" and "ts|js" fall apart into
// plain words. All five are ASCII, so none can match a byte inside a longer UTF-8 character.
constexpr bool is_token_separator(char c) { return c == ',' || c == ';' || c == '{' || c == '|' || c == '}'; }

// The pieces of `text` between separators (one character of Unicode white space or of ",;{|}"),
// empty ones included.
std::vector<std::string_view> type_tokens(std::string_view text) {
  // The pieces are views into `text`, which must outlive them. For "ts, vue" the comma yields
  // "ts", the space right after it yields an empty piece, and the end yields "vue".
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    // Stays 1 when nothing decodes at this position, so the loop steps over that byte and leaves
    // it in the piece instead of stalling.
    std::size_t width = 1;
    bool separator = is_token_separator(text[at]);
    if (!separator) {
      if (auto decoded = utf8_decode(text, at)) {
        width = decoded->length;
        separator = is_unicode_space(decoded->code_point);
      }
    }
    if (separator) {
      tokens.push_back(text.substr(start, at - start));
      // Skips the whole separator, which may be several bytes long: a no-break space takes two in
      // UTF-8.
      start = at + width;
    }
    at += width;
  }
  // The last piece has no separator after it. This also means that an empty text gives one empty
  // piece, not an empty list.
  tokens.push_back(text.substr(start));
  return tokens;
}

// Lets a glob or a dotted extension stand for a type: "*.TSX" loses its star, then its dot, and
// becomes "tsx". Stars go first because they come first in such a glob; the other way round the
// dot would remain.
std::string normalized_token(std::string_view token) {
  // For a token of stars alone the search returns npos. The minimum turns that into the token's
  // length, so "*" becomes empty rather than removing more than there is.
  token.remove_prefix(std::min(token.find_first_not_of('*'), token.size()));
  token.remove_prefix(std::min(token.find_first_not_of('.'), token.size()));
  return unicode_lower(token);
}

// Returns either a view of the constant alias list or `token` itself, so the caller must keep the
// token's string alive while it uses the result.
std::string_view resolve_alias(std::string_view token) {
  for (const TypeAlias& alias : k_type_aliases) {
    if (alias.given == token) return alias.used;
  }
  return token;
}

// Scans in table order and returns a pointer into the constant rows, or null. The name must not be
// empty: it would equal the empty other_name of the first row with one name.
const FileType* find_file_type(std::string_view name) {
  for (const FileType& row : k_file_types) {
    if (row.name == name || row.other_name == name) return &row;
  }
  return nullptr;
}

// Letting no dot, bracket or star through keeps the glob built from the word literal after its
// "*.", so "tar.gz" is refused. An empty token would pass, since all_of holds for no characters;
// build_type_filter has skipped those by then.
bool is_bare_extension(std::string_view token) {
  if (token.size() > k_bare_extension_chars) return false;
  return std::ranges::all_of(token, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Compares globs as text, not by what they match. For "cpp, h" the shared "*.hh" is added once,
// yet "*.hpp" is added although "*.[ch]pp" covers it.
void add_glob(std::vector<std::string>& globs, std::string_view glob) {
  if (std::ranges::find(globs, glob) == globs.end()) globs.emplace_back(glob);
}

}  // namespace

// The span covers a compile-time constant, so it stays valid for the life of the process.
std::span<const FileType> file_types() { return k_file_types; }

// For "ts, vue" the result is "*.ts", "*.tsx", "*.cts", "*.mts" and "*.vue". A word the table
// lacks, such as "astro", gives "*.astro".
Result<std::vector<std::string>> build_type_filter(std::string_view type) {
  std::vector<std::string> globs;
  for (std::string_view piece : type_tokens(type)) {
    const std::string token = normalized_token(piece);
    // These pieces add nothing instead of widening the filter: "all" alone leaves the list empty,
    // while "all, ts" still gives the ts globs.
    if (token.empty() || token == "all" || token == "any") continue;
    const std::string_view name = resolve_alias(token);
    // The table is asked before the extension rule, so "md" brings all seven Markdown globs and
    // not just "*.md".
    if (const FileType* row = find_file_type(name)) {
      for (std::string_view glob : row->globs) add_glob(globs, glob);
    } else if (is_bare_extension(name)) {
      add_glob(globs, fmt::format("*.{}", name));
    } else {
      // The first unknown piece ends the call and drops the globs gathered so far. The message
      // quotes the whole trimmed input, not the piece.
      return fail(
          fmt::format("непонятный type «{}»: укажите язык — ts (вместе с .tsx), js (вместе с .jsx), py, go, rust, "
                      "java… — или расширение файла (tsx, vue); несколько — через запятую",
                      trim_unicode(type)));
    }
  }
  return globs;
}

}  // namespace velmo::tools
