#include "agent/guard/code_runs.hpp"

#include "agent/guard/command_runners.hpp"
#include "agent/guard/guard_paths.hpp"
#include "agent/guard/word_lists.hpp"

#include <array>
#include <cstdlib>
#include <string>

namespace velmo::guard {

// A namespace of its own: the guard's files are built as one unit.
namespace code_runs_detail {

using namespace std::string_view_literals;

// Beside the command runners, which the guard knows by their options: programs that run code
// given in their arguments or options (or in files those name), that write files through them,
// and shell builtins that run a command or evaluate names and arithmetic in their arguments.
constexpr std::array kCodePrograms = {
    // shells and the shell's own ways to run a command or code
    "sh"sv, "bash"sv, "rbash"sv, "zsh"sv, "dash"sv, "ksh"sv, "mksh"sv, "ash"sv, "fish"sv, "csh"sv, "tcsh"sv,
    "exec"sv, "eval"sv, "command"sv, "builtin"sv, "source"sv, "."sv, "time"sv, "coproc"sv, "!"sv, "trap"sv,
    "fc"sv, "compgen"sv, "complete"sv, "bind"sv, "alias"sv, "enable"sv, "hash"sv,
    // builtins that evaluate names or arithmetic (a subscript with a substitution runs it)
    "declare"sv, "typeset"sv, "local"sv, "export"sv, "readonly"sv, "printf"sv, "read"sv, "readarray"sv,
    "mapfile"sv, "unset"sv, "test"sv, "["sv, "[["sv, "(("sv, "let"sv, "getopts"sv, "wait"sv,
    // running as someone else, or under a tracer, a sandbox or a terminal
    "sudo"sv, "doas"sv, "su"sv, "pkexec"sv, "runuser"sv, "xargs"sv, "parallel"sv, "script"sv, "strace"sv,
    "ltrace"sv, "gdb"sv, "lldb"sv, "valgrind"sv, "firejail"sv, "bwrap"sv, "nsenter"sv, "unbuffer"sv,
    "expect"sv, "tmux"sv, "screen"sv, "dtach"sv, "xdg-open"sv, "gio"sv, "socat"sv, "nc"sv, "ncat"sv,
    "netcat"sv, "rlwrap"sv,
    // interpreters
    "python"sv, "python2"sv, "python3"sv, "pypy"sv, "pypy3"sv, "node"sv, "nodejs"sv, "deno"sv, "bun"sv,
    "bunx"sv, "perl"sv, "ruby"sv, "irb"sv, "erb"sv, "php"sv, "lua"sv, "luajit"sv, "tclsh"sv, "wish"sv, "R"sv,
    "Rscript"sv, "julia"sv, "java"sv, "jshell"sv, "groovy"sv, "scala"sv, "runghc"sv, "ghci"sv, "guile"sv,
    "racket"sv, "sbcl"sv, "clisp"sv, "pwsh"sv, "osascript"sv, "m4"sv, "dc"sv, "gnuplot"sv,
    // text tools with a language of their own
    "awk"sv, "gawk"sv, "mawk"sv, "nawk"sv, "sed"sv, "gsed"sv, "busybox"sv, "toybox"sv,
    // editors and pagers, which run commands from their options
    "vi"sv, "vim"sv, "nvim"sv, "ex"sv, "view"sv, "vimdiff"sv, "rvim"sv, "gvim"sv, "ed"sv, "emacs"sv,
    "emacsclient"sv, "less"sv, "more"sv, "man"sv,
    // finding, building, version control
    "find"sv, "git"sv, "make"sv, "gmake"sv, "cmake"sv, "ninja"sv, "meson"sv, "bazel"sv,
    // archives, copies to and from other machines, downloads, writers through options
    "tar"sv, "gtar"sv, "bsdtar"sv, "zip"sv, "unzip"sv, "cpio"sv, "rsync"sv, "scp"sv, "sftp"sv, "ssh"sv,
    "curl"sv, "wget"sv, "dd"sv, "tee"sv, "sort"sv, "uniq"sv, "split"sv, "csplit"sv, "patch"sv, "xxd"sv,
    "iconv"sv, "openssl"sv, "sqlite3"sv, "psql"sv, "mysql"sv, "duckdb"sv, "ffmpeg"sv, "convert"sv, "magick"sv,
    "pandoc"sv, "tex"sv, "latex"sv, "pdflatex"sv, "xelatex"sv, "lualatex"sv,
    // package managers and package runners: scripts of packages and projects
    "npm"sv, "npx"sv, "pnpm"sv, "pnpx"sv, "yarn"sv, "corepack"sv, "cargo"sv, "go"sv, "docker"sv, "podman"sv,
    "kubectl"sv, "helm"sv, "brew"sv, "pip"sv, "pip3"sv, "pipx"sv, "uv"sv, "uvx"sv, "poetry"sv, "pdm"sv,
    "conda"sv, "mamba"sv, "gem"sv, "bundle"sv, "rake"sv, "composer"sv, "mvn"sv, "gradle"sv, "gradlew"sv,
    "ant"sv, "dotnet"sv, "mix"sv, "cabal"sv, "stack"sv, "nix"sv, "nix-shell"sv, "terraform"sv, "ansible"sv,
    "ansible-playbook"sv, "gh"sv, "apt"sv, "apt-get"sv, "dpkg"sv, "snap"sv, "flatpak"sv, "pytest"sv, "tox"sv,
    "nox"sv, "jupyter"sv};

// What git does with these only reads, and none of them takes an option that runs a program or
// writes a file (log, diff and show take --output and --ext-diff; grep takes -O).
constexpr std::array kGitReadingSubcommands = {"status"sv,   "ls-files"sv,   "ls-tree"sv, "rev-parse"sv,
                                               "describe"sv, "blame"sv,      "show-ref"sv, "merge-base"sv,
                                               "count-objects"sv};

// Files a shell runs at its start, by their name in the home folder.
constexpr std::array kHomeStartupFiles = {
    ".bashrc"sv,     ".bash_profile"sv, ".bash_login"sv, ".bash_logout"sv, ".profile"sv,  ".zshrc"sv,
    ".zshenv"sv,     ".zprofile"sv,     ".zlogin"sv,     ".zlogout"sv,     ".kshrc"sv,    ".mkshrc"sv,
    ".cshrc"sv,      ".tcshrc"sv,       ".login"sv,      ".logout"sv,      ".xprofile"sv, ".xinitrc"sv,
    ".xsessionrc"sv, ".xsession"sv,     ".inputrc"sv,    ".pam_environment"sv};

// Folders (below the home folder, or absolute) whose every file a shell or the session runs.
constexpr std::array kHomeStartupFolders = {".config/fish"sv, ".config/autostart"sv, ".config/environment.d"sv,
                                            ".config/systemd/user"sv, ".oh-my-zsh"sv};
constexpr std::array kSystemStartupFiles = {"/etc/profile"sv, "/etc/bash.bashrc"sv, "/etc/bashrc"sv,
                                            "/etc/zshrc"sv, "/etc/zsh/zshrc"sv, "/etc/zsh/zshenv"sv,
                                            "/etc/zsh/zprofile"sv, "/etc/environment"sv};
constexpr std::array kSystemStartupFolders = {"/etc/profile.d"sv, "/etc/xdg/autostart"sv, "/etc/fish"sv};

bool is_name_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the "${" at `at` opens a plain form: a name, digits or one special character, closed
// at once.
bool is_plain_braced(std::string_view text, std::size_t at) {
  std::size_t i = at + 2;
  if (i >= text.size()) return false;
  if (is_name_start(text[i])) {
    while (i < text.size() && is_name_char(text[i])) ++i;
  } else if (is_digit(text[i])) {
    while (i < text.size() && is_digit(text[i])) ++i;
  } else if (std::string_view("@*#?$!-").find(text[i]) != std::string_view::npos) {
    ++i;
  } else {
    return false;
  }
  return i < text.size() && text[i] == '}';
}

std::string last_name(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
}

std::filesystem::path home_folder() {
  const char* home = std::getenv("HOME");
  return home && *home ? std::filesystem::path(home) : std::filesystem::path();
}

bool has_code_expansion_impl(std::string_view command) {
  for (std::string_view form : {"$("sv, "`"sv, "<("sv, ">("sv, "$["sv, "$'"sv})
    if (command.find(form) != std::string_view::npos) return true;
  for (std::size_t at = command.find("${"); at != std::string_view::npos; at = command.find("${", at + 2))
    if (!is_plain_braced(command, at)) return true;
  return false;
}

bool runs_code_from_arguments_impl(std::string_view command_word) {
  if (command_word.empty()) return false;
  // An assignment before the command (LD_PRELOAD=…, BASH_ENV=…, PAGER=…) changes what runs.
  const std::size_t equals = command_word.find('=');
  if (equals != std::string_view::npos && command_word.substr(0, equals).find('/') == std::string_view::npos)
    return true;
  // A name the shell works out (a variable, a pattern, a brace) may be any program.
  if (command_word.find_first_of("$*?[{~`") != std::string_view::npos) return true;
  // Quotes and backslashes leave the name it runs: 'awk', a\wk, aw""k.
  std::string unquoted;
  for (char c : command_word)
    if (c != '\'' && c != '"' && c != '\\') unquoted += c;
  const std::string name = last_name(unquoted);
  if (is_one_of(name, kCodePrograms)) return true;
  // Versioned names of interpreters: python3.12, perl5.36, ruby3.1, node18.
  for (std::string_view family : {"python"sv, "pypy"sv, "perl"sv, "ruby"sv, "node"sv, "php"sv, "lua"sv, "pip"sv})
    if (name.starts_with(family) && name.size() > family.size() && is_digit(name[family.size()])) return true;
  return read_runner_call(name, {}).has_value();
}

bool is_shell_startup_file_impl(const std::filesystem::path& path) {
  const std::filesystem::path normal = path.lexically_normal();
  for (std::string_view file : kSystemStartupFiles)
    if (normal == std::filesystem::path(file)) return true;
  for (std::string_view folder : kSystemStartupFolders)
    if (is_path_below(normal, folder) && normal != std::filesystem::path(folder)) return true;
  const std::filesystem::path home = home_folder();
  if (home.empty()) return false;
  for (const std::filesystem::path& root : {home, real_path_of(home)}) {
    if (normal.parent_path() == root && is_one_of(normal.filename().string(), kHomeStartupFiles)) return true;
    for (std::string_view folder : kHomeStartupFolders)
      if (is_path_below(normal, root / folder)) return true;
  }
  return false;
}

} // namespace code_runs_detail

bool has_code_expansion(std::string_view command) { return code_runs_detail::has_code_expansion_impl(command); }

bool runs_code_from_arguments(std::string_view command_word) {
  return code_runs_detail::runs_code_from_arguments_impl(command_word);
}

bool is_git_reading_subcommand(std::string_view subcommand) {
  return is_one_of(subcommand, code_runs_detail::kGitReadingSubcommands);
}

bool is_shell_startup_file(const std::filesystem::path& path) {
  return code_runs_detail::is_shell_startup_file_impl(path);
}

} // namespace velmo::guard
