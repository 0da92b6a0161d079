// The project's instruction files (AGENTS.md, CLAUDE.md and their kin) that a turn reads when it
// starts, from the project folder and the folders above it, and the section of the system text
// they make.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace velmo {

namespace tools {
class ProjectFiles;
}  // namespace tools

struct InstructionFile {
  std::filesystem::path path;
  std::string text;  // UTF-8 with "\n" line ends, no byte-order mark

  bool operator==(const InstructionFile&) const = default;
};

// The folders whose instruction files a local project at `root` reads, outermost first: from
// `root` up to the folder just below `home` (or just below "/" for a project outside the home
// folder). None when `root` is the home folder or "/".
std::vector<std::filesystem::path> instruction_folders(const std::filesystem::path& root,
                                                       const std::filesystem::path& home);

// A file's bytes, or none when it cannot be read (or may not be trusted); `folder` is the folder
// it was found in.
using InstructionRead =
    std::function<std::optional<std::string>(const std::filesystem::path& path, const std::filesystem::path& folder)>;

// The instruction files of `folders`, each folder's names in their fixed order. Unreadable files,
// text that is not UTF-8, blank text and a text already taken (trimmed) are left out.
std::vector<InstructionFile> read_instruction_files(const std::vector<std::filesystem::path>& folders,
                                                    const InstructionRead& read);

// The section of the system text for the files: a heading, then each file under its path, within
// a budget of characters; a long file is cut at a line end with a note on how to read the rest.
// None without files.
std::optional<std::string> instruction_section(const std::vector<InstructionFile>& files);

// Whether a file of this owner, group and mode may have been written by someone other than the
// user `uid` (whose own group is `gid`) or the system's administrator: its owner is another
// user, or everybody or another group may write it.
bool others_can_change(uid_t owner, gid_t group, mode_t mode, uid_t uid, gid_t gid);

// Reads a regular file on this computer unless others can change it (a file of another user in a
// shared folder above the project must not instruct the agent), or a link on its way leads out of
// `folder` or to a secret: then the line saying so goes to `notes`, when given.
std::optional<std::string> read_own_instruction_file(const std::filesystem::path& path,
                                                     const std::filesystem::path& folder,
                                                     std::vector<std::string>* notes = nullptr);

// The instruction section of a local project at `root`; a file left out for where its links lead
// adds a line to `notes`, when given.
std::optional<std::string> local_project_instructions(const std::filesystem::path& root,
                                                      const std::filesystem::path& home,
                                                      std::vector<std::string>* notes = nullptr);

// The instruction section of a remote project: the files of its folder alone (the folders above
// it on the target are not walked), read through its files.
std::optional<std::string> remote_project_instructions(const tools::ProjectFiles& files, std::stop_token stop = {});

}  // namespace velmo
