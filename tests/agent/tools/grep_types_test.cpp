/*
 * Checks how a type text turns into a list of globs, and what the table of file types holds.
 * Results of build_type_filter pass through type_globs_or_error, which folds globs and error into
 * one list, so a single comparison covers both, with order and repeats counting. Two tests feed in
 * free text, good and bad; the others compare named rows, the order of the table, and second names
 * and aliases. Changing a row's name or place, or globs that are spelled out here, needs the same
 * change in the expectations.
 */
#include "agent/tools/grep_types.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using velmo::tools::build_type_filter;
using velmo::tools::file_types;
using TypeGlobs = std::vector<std::string>;

// Expected both for "TS" and for "*.{ts,tsx}", where the glob of the second token is already in
// the list of the first.
const TypeGlobs k_ts_globs = {"*.ts", "*.tsx", "*.cts", "*.mts"};

// Joins the lists in the order given and drops no repeats, so an expected list must be written
// without them.
TypeGlobs joined_globs(std::initializer_list<TypeGlobs> parts) {
  TypeGlobs out;
  for (const TypeGlobs& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The globs of `type`, or its error text as the only entry: a failed check shows either.
TypeGlobs type_globs_or_error(std::string_view type) {
  auto globs = build_type_filter(type);
  // An empty list is a valid result that means no filter, so an error must not be shown as one;
  // the "error: " entry keeps the two apart.
  return globs ? *globs : TypeGlobs{"error: " + globs.error()};
}

// `shown` is the whole type text after trimming, not just the token that was refused.
std::string type_message(std::string_view shown) {
  return "error: непонятный type «" + std::string(shown) +
         "»: укажите язык — ts (вместе с .tsx), js (вместе с .jsx), py, go, rust, java… — или расширение файла "
         "(tsx, vue); несколько — через запятую";
}

TEST(BuildTypeFilter, TurnsNamesAliasesAndExtensionsIntoGlobsOnceInFirstSeenOrder) {
  struct Case {
    std::string_view type;
    TypeGlobs globs;
  };
  // White space, commas, semicolons, bars and braces separate tokens. Each token loses its leading
  // stars and dots and is lower-cased before the lookup: "**..RS" becomes "rs", an alias of rust,
  // and ".env" becomes "env", which is no row and so gives the extension glob "*.env". "any" and
  // "all" add no globs, and an empty list comes back. In "tsx;vue|zig}{hbs" the token "zig" is a
  // row and brings "*.zon" along, while "tsx" is a bare extension with a single glob.
  const Case cases[] = {
      {"TS, *.vue", joined_globs({k_ts_globs, {"*.vue"}})},
      {"all", {}},
      {"", {}},
      {" any ;, ALL ", {}},
      // The globs of js already hold *.vue; the first occurrence keeps its place.
      {"js vue", {"*.js", "*.jsx", "*.vue", "*.cjs", "*.mjs"}},
      {"vue js", {"*.vue", "*.js", "*.jsx", "*.cjs", "*.mjs"}},
      {"*.{ts,tsx}", k_ts_globs},
      {"tsx;vue|zig}{hbs", {"*.tsx", "*.vue", "*.zig", "*.zon", "*.hbs"}},
      // Aliases after lower-casing.
      {"Golang, C++", joined_globs({{"*.go"},
                                    {"*.[ChH]", "*.cc", "*.[ch]pp", "*.[ch]xx", "*.hh", "*.inl", "*.[ChH].in",
                                     "*.cc.in", "*.[ch]pp.in", "*.[ch]xx.in", "*.hh.in"}})},
      {"c# Objective-C yml", {"*.cs", "*.h", "*.m", "*.yaml", "*.yml"}},
      {"**..RS", {"*.rs"}},
      // The second name of a row.
      {"protobuf md", {"*.proto", "*.markdown", "*.md", "*.mdown", "*.mdwn", "*.mkd", "*.mkdn", "*.mdx"}},
      // Bare extensions: up to 16 letters, digits, "-" and "_".
      {".env", {"*.env"}},
      {"Foo_Bar-1", {"*.foo_bar-1"}},
      {"abcdefghijklmnop", {"*.abcdefghijklmnop"}},
      // White space beyond ASCII separates too: ideographic, no-break, next-line and line-separator.
      {"go\u3000rust\u00A0txt\u0085h\u2028vue", {"*.go", "*.rs", "*.txt", "*.h", "*.hh", "*.hpp", "*.vue"}},
  };
  for (const Case& c : cases) {
    // Names the type text in the message of a failed check; the cases share one loop, so the line
    // number alone would not tell them apart.
    SCOPED_TRACE(c.type);
    EXPECT_EQ(type_globs_or_error(c.type), c.globs);
  }
}

TEST(BuildTypeFilter, RejectsATokenThatIsNeitherATypeNorAnExtensionWithTheWholeTextTrimmed) {
  struct Case {
    std::string_view type;
    std::string_view shown;
  };
  // One bad token refuses the whole text, even when another is good, as "ts" and "rust" are here.
  // "tar.gz" fails on its inner dot, and the row of letters up to "q" is 17 long, one more than an
  // extension may have. "c++x" is no alias, and "+" is not allowed in an extension. The Cyrillic
  // letters are not accepted either, and the byte 0xFF neither separates tokens nor belongs to
  // one, yet it is quoted unchanged. Trimming also removes the ideographic space.
  const Case cases[] = {
      {"my.lang", "my.lang"},
      {" \u3000ts, *.tar.gz\n", "ts, *.tar.gz"},
      {"abcdefghijklmnopq", "abcdefghijklmnopq"},
      {"rust c++x", "rust c++x"},
      {"тс", "тс"},
      {"go\xFF", "go\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The error has to be the single entry: no globs of the good tokens may come with it.
    EXPECT_EQ(type_globs_or_error(c.type), TypeGlobs{type_message(c.shown)});
  }
}

// Looks the rows up by name through the filter instead of reading the table, so second names such
// as "md", "python" and "typescript" are covered as well. The order of the globs within a row
// counts.
TEST(FileTypes, HoldTheWrittenRowsExactly) {
  struct Row {
    std::string_view name;
    TypeGlobs globs;
  };
  // clang-format off
  const Row rows[] = {
    {"c", {"*.[chH]", "*.[chH].in", "*.cats"}},
    {"cpp", {"*.[ChH]", "*.cc", "*.[ch]pp", "*.[ch]xx", "*.hh", "*.inl", "*.[ChH].in", "*.cc.in", "*.[ch]pp.in",
        "*.[ch]xx.in", "*.hh.in"}},
    {"csharp", {"*.cs"}},
    {"css", {"*.css", "*.scss"}},
    {"docker", {"*Dockerfile*"}},
    {"go", {"*.go"}},
    {"html", {"*.htm", "*.html", "*.ejs"}},
    {"java", {"*.java", "*.jsp", "*.jspx", "*.properties"}},
    {"js", {"*.js", "*.jsx", "*.vue", "*.cjs", "*.mjs"}},
    {"json", {"*.json", "composer.lock", "*.sarif"}},
    {"kotlin", {"*.kt", "*.kts"}},
    {"make", {"[Gg][Nn][Uu]makefile", "[Mm]akefile", "[Gg][Nn][Uu]makefile.am", "[Mm]akefile.am",
        "[Gg][Nn][Uu]makefile.in", "[Mm]akefile.in", "Makefile.*", "*.mk", "*.mak"}},
    {"markdown", {"*.markdown", "*.md", "*.mdown", "*.mdwn", "*.mkd", "*.mkdn", "*.mdx"}},
    {"md", {"*.markdown", "*.md", "*.mdown", "*.mdwn", "*.mkd", "*.mkdn", "*.mdx"}},
    {"objc", {"*.h", "*.m"}},
    {"ps", {"*.cdxml", "*.ps1", "*.ps1xml", "*.psd1", "*.psm1"}},
    {"py", {"*.py", "*.pyi"}},
    {"python", {"*.py", "*.pyi"}},
    {"ruby", {"config.ru", "Gemfile", ".irbrc", "Rakefile", "*.gemspec", "*.rb", "*.rbw", "*.rake"}},
    {"rust", {"*.rs"}},
    {"sh", {".env", ".login", ".logout", ".profile", "profile", ".bash_login", "bash_login", ".bash_logout",
        "bash_logout", ".bash_profile", "bash_profile", ".bashrc", "bashrc", "*.bashrc", ".cshrc", "*.cshrc",
        ".kshrc", "*.kshrc", ".tcshrc", ".zshenv", "zshenv", ".zlogin", "zlogin", ".zlogout", "zlogout",
        ".zprofile", "zprofile", ".zshrc", "zshrc", "*.bash", "*.csh", "*.env", "*.ksh", "*.sh", "*.tcsh",
        "*.zsh"}},
    {"tf", {"*.tf", "*.tf.json", "*.tfvars", "*.tfvars.json", "*.terraformrc", "terraform.rc", "*.tfrc",
        "*.terraform.lock.hcl"}},
    {"ts", {"*.ts", "*.tsx", "*.cts", "*.mts"}},
    {"typescript", {"*.ts", "*.tsx", "*.cts", "*.mts"}},
    {"txt", {"*.txt"}},
    {"vue", {"*.vue"}},
    {"yaml", {"*.yaml", "*.yml"}},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The filter keeps the first of repeated globs, so a repeat inside a table row would not show
    // here; the comparison with the raw row in the last test would catch it.
    EXPECT_EQ(type_globs_or_error(row.name), row.globs);
  }
}

// The comparison goes by position, so a new row has to be added at the same place in this list,
// and the number checked below has to grow with it.
TEST(FileTypes, HaveExactlyTheNamedRowsInOrder) {
  // Two names of one row are joined by "/".
  const std::vector<std::string> expected = {
      "ada",
      "agda",
      "aidl",
      "alire",
      "amake",
      "asciidoc",
      "asm",
      "asp",
      "ats",
      "avro",
      "awk",
      "bat/batch",
      "bazel",
      "bitbake",
      "boxlang",
      "brotli",
      "buildstream",
      "bzip2",
      "c",
      "cabal",
      "candid",
      "carp",
      "cbor",
      "ceylon",
      "cfml",
      "clojure",
      "cmake",
      "cmd",
      "cml",
      "coffeescript",
      "config",
      "container",
      "coq",
      "cpp",
      "creole",
      "crystal",
      "cs",
      "csharp",
      "cshtml",
      "csproj",
      "css",
      "csv",
      "cuda",
      "cython",
      "d",
      "dart",
      "devicetree",
      "dhall",
      "diff",
      "dita",
      "docker",
      "dockercompose",
      "dts",
      "dvc",
      "ebuild",
      "edn",
      "elisp",
      "elixir",
      "elm",
      "erb",
      "erlang",
      "fennel",
      "fidl",
      "fish",
      "flatbuffers",
      "fortran",
      "fsharp",
      "fut",
      "gap",
      "gdscript",
      "gleam",
      "gn",
      "go",
      "gprbuild",
      "gradle",
      "graphql",
      "groovy",
      "gzip",
      "h",
      "haml",
      "hare",
      "haskell",
      "hbs",
      "hs",
      "html",
      "hurl",
      "hy",
      "idris",
      "janet",
      "java",
      "jinja",
      "jl",
      "js",
      "json",
      "jsonl",
      "julia",
      "jupyter",
      "k",
      "kconfig",
      "kotlin",
      "lean",
      "less",
      "license",
      "lilypond",
      "lisp",
      "llvm",
      "lock",
      "log",
      "lua",
      "lz4",
      "lzma",
      "m4",
      "make",
      "mako",
      "man",
      "markdown/md",
      "matlab",
      "meson",
      "minified",
      "mint",
      "mk",
      "ml",
      "mojo",
      "motoko",
      "msbuild",
      "nim",
      "nix",
      "objc",
      "objcpp",
      "ocaml",
      "org",
      "pants",
      "pascal",
      "pdf",
      "perl",
      "php",
      "pkgbuild",
      "po",
      "pod",
      "postscript",
      "prolog",
      "proto/protobuf",
      "ps",
      "puppet",
      "purs",
      "py/python",
      "qmake",
      "qml",
      "qrc",
      "qui",
      "r",
      "racket",
      "raku",
      "rdoc",
      "readme",
      "reasonml",
      "red",
      "rescript",
      "robot",
      "rocq",
      "rst",
      "ruby",
      "rust",
      "sass",
      "scala",
      "scdoc",
      "seed7",
      "sh",
      "slim",
      "smarty",
      "sml",
      "solidity",
      "soy",
      "spark",
      "spec",
      "sql",
      "ssa",
      "stylus",
      "sv",
      "svelte",
      "svg",
      "swift",
      "swig",
      "systemd",
      "taskpaper",
      "tcl",
      "tex",
      "texinfo",
      "textile",
      "tf",
      "thrift",
      "toml",
      "ts/typescript",
      "twig",
      "txt",
      "typoscript",
      "typst",
      "usd",
      "v",
      "vala",
      "vb",
      "vcl",
      "verilog",
      "vhdl",
      "vim",
      "vimscript",
      "vue",
      "webidl",
      "wgsl",
      "wiki",
      "xml",
      "xz",
      "yacc",
      "yaml",
      "yang",
      "z",
      "zig",
      "zsh",
      "zstd",
  };
  std::vector<std::string> names;
  for (const auto& row : file_types()) {
    names.emplace_back(row.name);
    // A row with one name has an empty other_name and stays as it is; the row of "bat" and "batch"
    // becomes "bat/batch".
    if (!row.other_name.empty()) names.back().append("/").append(row.other_name);
  }
  // Checked apart from the names, so a missing or extra row shows as a plain number beside the
  // long list.
  EXPECT_EQ(file_types().size(), 219u);
  EXPECT_EQ(names, expected);
}

// Takes its expectations from the table itself, so new rows are covered without a change here;
// aliases are not part of the rows and are listed by hand.
TEST(FileTypes, EveryNameAndAliasGivesItsRowsGlobs) {
  for (const auto& row : file_types()) {
    const TypeGlobs globs(row.globs.begin(), row.globs.end());
    // A row without globs would give an empty list, the same result as "all", and so would filter
    // nothing.
    EXPECT_FALSE(globs.empty()) << row.name;
    EXPECT_EQ(type_globs_or_error(row.name), globs) << row.name;
    if (!row.other_name.empty()) {
      EXPECT_EQ(type_globs_or_error(row.other_name), globs) << row.other_name;
    }
  }
  // Each pair holds an alias and the row name whose globs it must give.
  const std::pair<std::string_view, std::string_view> aliases[] = {
      {"javascript", "js"}, {"golang", "go"},       {"rs", "rust"},          {"yml", "yaml"},
      {"kt", "kotlin"},     {"rb", "ruby"},         {"bash", "sh"},          {"shell", "sh"},
      {"c++", "cpp"},       {"cplusplus", "cpp"},   {"c#", "csharp"},        {"dockerfile", "docker"},
      {"makefile", "make"}, {"objectivec", "objc"}, {"objective-c", "objc"}, {"powershell", "ps"},
      {"terraform", "tf"},  {"text", "txt"},        {"plaintext", "txt"},
  };
  for (const auto& [given, used] : aliases) {
    SCOPED_TRACE(given);
    const TypeGlobs globs = type_globs_or_error(given);
    // Two empty lists would be equal, so the comparison below needs this check first.
    EXPECT_FALSE(globs.empty());
    // An alias that is not known would not pass for its row: "kt" would be read as a bare
    // extension and give "*.kt" without "*.kts", and "c++" would give an error.
    EXPECT_EQ(globs, type_globs_or_error(used));
  }
}

}  // namespace
