/*
 * Makes the folders and starter files of the user's own skills, subagents and commands. A request
 * for a new definition runs through fixed steps: the name is normalized and checked, the kind
 * picks a path and a starter text, the parent folders are made, and the file is created and
 * filled. The name check has to come before the path is built, because the name becomes a part of
 * that path. The steps share no state beyond the file system, and each failure returns at once
 * with a text for the user.
 */
#include "extensions/extension_create.hpp"

#include "common/unicode.hpp"
#include "common/unique_fd.hpp"
#include "extensions/extension_files.hpp"
#include "storage/storage.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace velmo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBadName = "имя — буквы, цифры, «-» и «_», без пробелов";

constexpr std::string_view kCommandStarter =
    "---\n"
    "description: Что делает команда\n"
    "argument-hint: <что передать>\n"
    "---\n"
    "\n"
    "Задача для агента. Аргументы команды: $ARGUMENTS\n";

constexpr std::string_view kSkillStarter =
    "---\n"
    "name: {0}\n"
    "description: Когда использовать этот навык — одной фразой (по ней агент решает, загрузить ли его)\n"
    "---\n"
    "\n"
    "# {0}\n"
    "\n"
    "Пошаговые указания агенту: что делать, в каком порядке, что проверить в конце.\n";

constexpr std::string_view kAgentStarter =
    "---\n"
    "name: {0}\n"
    "description: Когда поручать задачу этому субагенту — одной фразой\n"
    "tools: Read, Glob, Grep, Bash\n"
    "---\n"
    "\n"
    "Ты — {0}. Опиши роль, порядок работы и каким должен быть итоговый отчёт.\n";

struct NewDefinition {
  fs::path file;
  std::string text;
};

// Pairs a path with its text: a skill "x" gets "x/SKILL.md" in a folder of its own, while agents
// and commands are single files "x.md". The command starter is copied without formatting, as it
// holds no name. An unknown kind gives none.
std::optional<NewDefinition> new_definition(const fs::path& data_dir, std::string_view kind, const std::string& name) {
  if (kind == "command") return NewDefinition{data_dir / kCommandsFolder / (name + ".md"), std::string(kCommandStarter)};
  if (kind == "skill")
    return NewDefinition{data_dir / kSkillsFolder / name / "SKILL.md", fmt::format(fmt::runtime(kSkillStarter), name)};
  if (kind == "agent")
    return NewDefinition{data_dir / kAgentsFolder / (name + ".md"), fmt::format(fmt::runtime(kAgentStarter), name)};
  return std::nullopt;
}

// Trims first, so outer blanks vanish instead of turning into "-": " my skill " becomes
// "my-skill". Only the plain space is replaced; a tab inside stays and fails the name check.
std::string normalized_extension_name(std::string_view name) {
  std::string normalized(trim_unicode(name));
  for (char& c : normalized)
    if (c == ' ') c = '-';
  return normalized;
}

// Whether anything, a dangling link too, is at the path.
bool is_extension_path_taken(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Writes all of `text` to the descriptor; the system's error when a write fails.
std::error_code write_starter_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    // A write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

Result<std::string> extension_dir(const fs::path& data_dir, std::string_view kind) {
  // Any kind other than the two named falls to commands here, whereas extension_create refuses an
  // unknown one.
  const std::string_view folder = kind == "skill" ? kSkillsFolder : kind == "agent" ? kAgentsFolder : kCommandsFolder;
  const fs::path path = data_dir / folder;
  std::error_code error;
  fs::create_directories(path, error);
  if (error) return fail(io_error_text(error));
  return extension_path_text(path);
}

Result<std::string> extension_create(const fs::path& data_dir, std::string_view kind, std::string_view name) {
  const std::string normalized = normalized_extension_name(name);
  if (!is_valid_extension_name(normalized)) return fail(std::string(kBadName));
  const std::optional<NewDefinition> definition = new_definition(data_dir, kind, normalized);
  if (!definition) return fail(fmt::format("неизвестный вид «{}»", kind));
  const std::string shown = extension_path_text(definition->file);
  const std::string taken = fmt::format("«{}» уже есть: {}", normalized, shown);
  // This early check keeps a refused request from making folders; O_EXCL below is what decides.
  if (is_extension_path_taken(definition->file)) return fail(taken);

  std::error_code error;
  fs::create_directories(definition->file.parent_path(), error);
  if (error) return fail(io_error_text(error));
  // Created here or not at all: a file or link that appeared since the check stays as it is.
  UniqueFd fd(::open(definition->file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) {
    if (errno == EEXIST) return fail(taken);
    return fail(io_error_text({errno, std::system_category()}));
  }
  // The file was created by this call, so it may be removed. Left half-written, it would make the
  // next try fail as already taken.
  if (std::error_code written = write_starter_text(fd.get(), definition->text)) {
    ::unlink(definition->file.c_str());
    return fail(io_error_text(written));
  }
  return shown;
}

}  // namespace velmo
