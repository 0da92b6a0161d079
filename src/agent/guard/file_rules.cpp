// The classifier's rules for programs that delete, copy, move, create or edit files, pack and
// unpack archives, and change permissions, ownership or extended attributes.
#include "agent/guard/classifier_rules.hpp"
#include "agent/guard/device_paths.hpp"
#include "agent/guard/program_rules.hpp"
#include "agent/guard/script_rules.hpp"
#include "agent/guard/sed_script.hpp"
#include "agent/guard/word_lists.hpp"
#include "common/ascii.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>

namespace velmo::guard {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kDeletesFiles = "удаление файлов";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

template <typename Word>
std::optional<GuardFinding> first_outside_write_of(const ShellState& state, std::span<const Word> words) {
  for (const Word& word : words)
    if (is_outside_write_target(state, word)) return fmt::format("запись за пределами папки проекта ({})", word);
  return std::nullopt;
}

std::optional<GuardFinding> outside_write(const ShellState& state, const std::optional<std::string>& word) {
  return word ? first_outside_write(state, std::span(&*word, 1)) : std::nullopt;
}

// --- Deleting, copying, writing -----------------------------------------------------------------

std::optional<GuardFinding> deletion_rule(const ProgramCall& call) {
  if (call.positional.empty()) return GuardFinding(kDeletesFiles);
  for (const std::string_view word : call.positional)
    if (!is_temp_scratch_target(call.state, word)) return GuardFinding(kDeletesFiles);
  return std::nullopt;
}

// shred overwrites what it is given: a whole disk when that is a device.
std::optional<GuardFinding> shred_rule(const ProgramCall& call) {
  for (const std::string_view word : call.positional)
    if (is_disk_device(call.state, word)) return fmt::format("работа с дисками ({})", call.name);
  return deletion_rule(call);
}

std::optional<GuardFinding> copy_rule(const ProgramCall& call) {
  auto target = option_value(call.args, {"-t", "--target-directory"});
  if (!target && call.positional.size() >= 2) target = std::string(call.positional.back());
  return outside_write(call.state, target);
}

// cp -s (--symbolic-link) and cp -l (--link) make links to their sources instead of copies.
bool cp_makes_links(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(), [](std::string_view arg) {
    if (arg.starts_with("--")) {
      const std::string_view name = arg.substr(0, arg.find('='));
      return (name.size() >= 4 && "--link"sv.starts_with(name)) ||
             (name.size() >= 4 && "--symbolic-link"sv.starts_with(name));
    }
    if (arg.size() < 2 || arg.front() != '-') return false;
    // -t and -S take a value: the rest of the cluster is that value.
    for (std::size_t i = 1; i < arg.size() && arg[i] != 't' && arg[i] != 'S'; ++i)
      if (arg[i] == 'l' || arg[i] == 's') return true;
    return false;
  });
}

// cp: a copy outside the project, or a link in it to a file outside, which a later write
// writes through.
std::optional<GuardFinding> cp_rule(const ProgramCall& call) {
  if (auto finding = copy_rule(call)) return finding;
  if (!cp_makes_links(call.args)) return std::nullopt;
  const bool target_named = option_value(call.args, {"-t", "--target-directory"}).has_value();
  auto sources = std::span(call.positional);
  if (!target_named && !sources.empty()) sources = sources.first(sources.size() - 1);
  return first_outside_write(call.state, sources);
}

// ln: the link's name and folder as the options and operands give them.
struct LinkCall {
  bool symbolic = false;
  bool relative = false;       // -r: the sources are relative to the working folder
  bool no_target_dir = false;  // -T: the last operand is the link itself
  std::optional<std::string_view> target_dir;
  std::vector<std::string_view> operands;
};

LinkCall read_link_call(std::span<const std::string> args) {
  LinkCall link;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // The value of an option that takes one: `attached` when given, else the next word.
    const auto value = [&](std::optional<std::string_view> attached) -> std::optional<std::string_view> {
      if (attached) return attached;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    if (options_ended || arg.size() < 2 || arg.front() != '-') {
      link.operands.push_back(arg);
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg.starts_with("--")) {
      const std::size_t equals = arg.find('=');
      const std::string_view name = arg.substr(0, equals);
      const auto attached = equals == arg.npos ? std::nullopt : std::optional(arg.substr(equals + 1));
      if (name == "--symbolic") link.symbolic = true;
      else if (name == "--relative") link.relative = true;
      else if (name == "--no-target-directory") link.no_target_dir = true;
      else if (name == "--target-directory") link.target_dir = value(attached);
      else if (name == "--suffix") value(attached);
    } else {
      // A cluster (-sf, -sfn); -t and -S take the rest of it or the next word.
      for (std::size_t j = 1; j < arg.size(); ++j) {
        const char letter = arg[j];
        if (letter == 's') link.symbolic = true;
        if (letter == 'r') link.relative = true;
        if (letter == 'T') link.no_target_dir = true;
        if (letter == 't' || letter == 'S') {
          const auto given = value(j + 1 < arg.size() ? std::optional(arg.substr(j + 1)) : std::nullopt);
          if (letter == 't') link.target_dir = given;
          break;
        }
      }
    }
  }
  return link;
}

// The folder part of a word ("." for a bare name).
std::string_view word_folder(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  if (slash == word.npos) return "."sv;
  return slash == 0 ? "/"sv : word.substr(0, slash);
}

// A symbolic link to a file outside the project: writing through it writes there, running it runs
// that program. A relative source is read from the link's folder; when the last operand may be
// either the link or a folder that gets it, the source counts only when it leaves the project both
// ways (ln -s ../x y is project/x when y is a folder).
std::optional<GuardFinding> symlink_source_finding(const ShellState& state, const LinkCall& link) {
  std::span<const std::string_view> sources = link.operands;
  std::vector<std::string_view> folders;
  if (link.operands.empty()) return std::nullopt;
  if (link.target_dir) {
    folders.push_back(*link.target_dir);
  } else if (link.operands.size() == 1) {
    folders.push_back("."sv);
  } else {
    const std::string_view last = link.operands.back();
    sources = sources.first(sources.size() - 1);
    if (link.operands.size() > 2 || last.ends_with('/')) {
      folders.push_back(last);
    } else {
      folders.push_back(word_folder(last));
      if (!link.no_target_dir) folders.push_back(last);
    }
  }
  for (const std::string_view source : sources) {
    const std::string expanded = expand_vars(state, source);
    // A hard link's source, like that of -r, is read from the working folder.
    const bool from_here = !link.symbolic || link.relative || expanded.starts_with('/') || expanded.starts_with('~') ||
                           expanded.starts_with('$') || expanded.empty();
    const bool outside = from_here ? is_outside_write_target(state, source)
                                   : std::all_of(folders.begin(), folders.end(), [&](std::string_view folder) {
                                       ShellState in_folder = child_shell_state(state);
                                       in_folder.working_folder = resolve_shell_path(state, folder).string();
                                       return is_outside_write_target(in_folder, source);
                                     });
    if (outside) return fmt::format("запись за пределами папки проекта ({})", source);
  }
  return std::nullopt;
}

// A link, symbolic or hard, to a file outside the project: writing through it writes there.
std::optional<GuardFinding> link_rule(const ProgramCall& call) {
  if (auto finding = copy_rule(call)) return finding;
  return symlink_source_finding(call.state, read_link_call(call.args));
}

// link FILE1 FILE2: a hard link, FILE2, to FILE1.
std::optional<GuardFinding> hard_link_rule(const ProgramCall& call) {
  if (call.positional.size() < 2) return std::nullopt;
  return first_outside_write(call.state, call.positional);
}

// Sources and destinations alike: moving a file from outside into the project changes the outside.
std::optional<GuardFinding> write_rule(const ProgramCall& call) {
  return first_outside_write(call.state, call.positional);
}

// --- sed and perl -------------------------------------------------------------------------------

// The script of a sed call: the -e texts and -f files in order when there are any, else the
// first operand. -l takes a value; -i takes only an attached suffix.
void read_sed_script(std::span<const std::string> args, ProgramSource& source) {
  const auto add = [&](bool is_file, std::string_view value) {
    is_file ? source.add_file(value) : source.add_text(value);
  };
  // The value of an option that takes one: `attached`, or the next argument.
  const auto value_at = [&](std::size_t& i,
                            std::optional<std::string_view> attached) -> std::optional<std::string_view> {
    if (attached) return attached;
    if (i + 1 < args.size()) return args[++i];
    return std::nullopt;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (source.operand(arg)) continue;
    if (arg.starts_with("--")) {
      // Long options may be shortened while they stay unique (--expr, --fi).
      const std::size_t equals = arg.find('=');
      const std::string_view name = arg.substr(0, equals);
      std::optional<std::string_view> attached;
      if (equals != arg.npos) attached = arg.substr(equals + 1);
      if (name.size() >= 3 && "--expression"sv.starts_with(name)) {
        if (auto value = value_at(i, attached)) add(false, *value);
      } else if (name.size() >= 4 && "--file"sv.starts_with(name)) {
        if (auto value = value_at(i, attached)) add(true, *value);
      } else if (name.size() >= 3 && "--line-length"sv.starts_with(name)) {
        value_at(i, attached);
      }
      continue;
    }
    for (std::size_t j = 1; j < arg.size(); ++j) {
      const char letter = arg[j];
      if (letter == 'i') break;
      if (letter != 'e' && letter != 'f' && letter != 'l') continue;
      std::optional<std::string_view> attached;
      if (j + 1 < arg.size()) attached = arg.substr(j + 1);
      const auto value = value_at(i, attached);
      if (value && letter != 'l') add(letter == 'f', *value);
      break;
    }
  }
}

// Whether sed's options edit the files in place: -i, also with a suffix (-i.bak) and after flags
// in a cluster (-Ei, -ni, -si; -ie is -i with the suffix "e"), or --in-place, which sed takes
// shortened (--in). The letters e, f and l take a value, which ends the cluster.
bool sed_edits_in_place(std::span<const std::string> args) {
  for (const std::string_view arg : args) {
    if (arg == "--") return false;
    if (arg.starts_with("--")) {
      const std::string_view name = arg.substr(0, arg.find('='));
      if (name.size() > 2 && "--in-place"sv.starts_with(name)) return true;
      continue;
    }
    if (arg.size() < 2 || arg.front() != '-') continue;
    for (std::size_t i = 1; i < arg.size() && arg[i] != 'e' && arg[i] != 'f' && arg[i] != 'l'; ++i)
      if (arg[i] == 'i') return true;
  }
  return false;
}

std::optional<GuardFinding> sed_rule(const ProgramCall& call) {
  if (sed_edits_in_place(call.args))
    if (auto finding = first_outside_write(call.state, call.positional)) return finding;
  ProgramSource source(call.state);
  read_sed_script(call.args, source);
  if (source.unknown_file()) return source.unknown_file();
  const auto script = source.text();
  if (!script) return std::nullopt;
  const SedScriptUse use = scan_sed_script(*script);
  if (use.runs_commands) return GuardFinding("скрипт запускает другие команды");
  return first_outside_write(call.state, use.written_files);
}

std::optional<GuardFinding> perl_rule(const ProgramCall& call) {
  if (edits_in_place(call.args))
    if (auto finding = first_outside_write(call.state, call.positional)) return finding;
  static constexpr std::array kCodeOptions = {"-e"sv, "-E"sv};
  const auto codes = inline_code_texts(call.args, kCodeOptions, "eE");
  for (const std::string& code : codes)
    if (auto finding = check_inline_code(call.state, code)) return finding;
  if (codes.empty() && !call.positional.empty()) return check_script_file_text(call.state, call.positional.front());
  return std::nullopt;
}

// --- Archives -----------------------------------------------------------------------------------

// tar's short options that take a value: in a cluster the rest of it, or the next word, is that
// value.
constexpr std::string_view kTarValueLetters = "bCfFgHIKLNTVX";

// Whether tar's options hold `letter`, or one of the long options `names` (which tar takes
// shortened to `shortest` characters). The first word may hold the letters without a dash
// (tar xPf a.tar).
bool has_tar_option(std::span<const std::string> args, char letter, std::string_view name, std::size_t shortest) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") return false;
    if (arg.starts_with("--")) {
      const std::string_view written = arg.substr(0, arg.find('='));
      if (written.size() >= shortest && name.starts_with(written)) return true;
      continue;
    }
    const bool dashed = arg.starts_with('-');
    if (!dashed && i != 0) continue;
    for (std::size_t at = dashed ? 1 : 0; at < arg.size(); ++at) {
      if (arg[at] == letter) return true;
      if (dashed && kTarValueLetters.find(arg[at]) != std::string_view::npos) break;
    }
  }
  return false;
}

// Extracting with -P (--absolute-names): members keep their leading "/" and "..", so they are
// written wherever their names point.
bool extracts_absolute_names(std::span<const std::string> args) {
  const bool extracting = has_tar_option(args, 'x', "--extract", 5) || has_tar_option(args, 'x', "--get", 5);
  return extracting && has_tar_option(args, 'P', "--absolute-names", 4);
}

std::optional<GuardFinding> tar_rule(const ProgramCall& call) {
  std::string_view mode = call.args.empty() ? ""sv : std::string_view(call.args.front());
  // A long option first (--extract) holds no mode letters.
  if (mode.starts_with("--")) mode = {};
  while (mode.starts_with('-')) mode.remove_prefix(1);
  std::size_t letters = 0;
  while (letters < mode.size() && is_ascii_letter(mode[letters])) ++letters;
  mode = mode.substr(0, letters);

  const bool creating =
      mode.find_first_of("cru") != mode.npos || has_any_of(call.args, {"--create", "--append", "--update"});
  if (!creating && extracts_absolute_names(call.args))
    return GuardFinding("запись за пределами папки проекта (tar -P)");
  if (!creating) return outside_write(call.state, option_value(call.args, {"-C", "--directory"}));
  auto archive = option_value(call.args, {"-f", "--file"});
  if (!archive && mode.find('f') != mode.npos && call.args.size() >= 2) archive = call.args[1];
  return outside_write(call.state, archive);
}

std::optional<GuardFinding> zip_rule(const ProgramCall& call) {
  if (call.positional.empty()) return std::nullopt;
  return first_outside_write(call.state, std::span(call.positional.data(), 1));
}

// 7z a ARCHIVE …, rar a ARCHIVE …: the first operand is the command letter.
std::optional<GuardFinding> archive_command_rule(const ProgramCall& call) {
  if (call.positional.size() < 2) return std::nullopt;
  return first_outside_write(call.state, std::span(call.positional.data() + 1, 1));
}

std::optional<GuardFinding> unzip_rule(const ProgramCall& call) {
  return outside_write(call.state, option_value(call.args, {"-d"}));
}

// --- Permissions, ownership, attributes ---------------------------------------------------------

std::optional<GuardFinding> permissions_rule(const ProgramCall& call) {
  const auto finding = [&] { return fmt::format("смена прав доступа ({})", call.name); };
  if (has_any_of(call.args, {"-R", "-r", "--recursive", "/s", "/S"})) return finding();
  // The first operand is the mode or the flags.
  for (std::size_t i = 1; i < call.positional.size(); ++i)
    if (is_outside_write_target(call.state, call.positional[i])) return finding();
  return std::nullopt;
}

std::optional<GuardFinding> ownership_rule(const ProgramCall& call) {
  return fmt::format("смена владельца файлов ({})", call.name);
}

std::optional<GuardFinding> xattr_rule(const ProgramCall& call) {
  if (has_any_of(call.args, {"-d", "-c", "-w", "-r", "-dr", "-rd", "-cr", "-rc"}))
    return GuardFinding("смена атрибутов файлов (xattr)");
  return std::nullopt;
}

constexpr ClassifierRow kFileRows[] = {
    {"link", hard_link_rule},       {"rm", deletion_rule},          {"rd", deletion_rule},           {"srm", deletion_rule},
    {"del", deletion_rule},         {"rmdir", deletion_rule},        {"shred", shred_rule},
    {"trash", deletion_rule},       {"erase", deletion_rule},        {"unlink", deletion_rule},
    {"remove-item", deletion_rule}, {"cp", cp_rule},               {"ln", link_rule},
    {"copy", copy_rule},            {"ditto", copy_rule},            {"install", copy_rule},
    {"copy-item", copy_rule},       {"mv", write_rule},              {"md", write_rule},
    {"move", write_rule},           {"ren", write_rule},             {"rename", write_rule},
    {"tee", write_rule},            {"mkdir", write_rule},           {"touch", write_rule},
    {"split", write_rule},          {"truncate", write_rule},        {"new-item", write_rule},
    {"move-item", write_rule},      {"rename-item", write_rule},     {"set-content", write_rule},
    {"add-content", write_rule},    {"out-file", write_rule},        {"sed", sed_rule},
    {"gsed", sed_rule},             {"perl", perl_rule},             {"tar", tar_rule},
    {"gtar", tar_rule},             {"bsdtar", tar_rule},            {"zip", zip_rule},
    {"7z", archive_command_rule},   {"7za", archive_command_rule},   {"rar", archive_command_rule},
    {"unzip", unzip_rule},          {"chmod", permissions_rule},     {"chflags", permissions_rule},
    {"takeown", permissions_rule},  {"icacls", permissions_rule},    {"attrib", permissions_rule},
    {"chown", ownership_rule},      {"chgrp", ownership_rule},       {"xattr", xattr_rule},
};

} // namespace

std::span<const ClassifierRow> file_rule_rows() { return kFileRows; }

std::optional<GuardFinding> first_outside_write(const ShellState& state, std::span<const std::string_view> words) {
  return first_outside_write_of(state, words);
}

std::optional<GuardFinding> first_outside_write(const ShellState& state, std::span<const std::string> words) {
  return first_outside_write_of(state, words);
}

bool edits_in_place(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(), [](std::string_view arg) {
    if (arg.starts_with("--in-place")) return true;
    if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return false;
    // Letters that take a value end the cluster: -e, -E, -I, -M, -m.
    for (std::size_t i = 1; i < arg.size() && is_ascii_alnum(arg[i]) && "EIMem"sv.find(arg[i]) == arg.npos; ++i)
      if (arg[i] == 'i') return true;
    return false;
  });
}

std::vector<std::string> sed_commands(std::span<const std::string> args, const ShellState& state) {
  ProgramSource source(state);
  read_sed_script(args, source);
  const auto script = source.text();
  if (!script) return {};
  return scan_sed_script(*script).commands;
}

} // namespace velmo::guard
