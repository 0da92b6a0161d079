// The one rule for reading a file that someone else may have put links in: a project's
// instruction and extension files, and the user's own definitions. Such a file is read only where
// its real path stays inside the folder it was found in and is no secret, and it is opened so that
// a link swapped in after the check is refused.
#pragma once

#include "common/unique_fd.hpp"
#include "storage/stored_file.hpp"

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>

namespace velmo {

// Why a file was not read: where its links lead.
enum class LinkRefusalKind {
  outside = 1,  // out of the folder it was found in
  secret,       // to a path that holds secrets
};

const std::error_category& link_refusal_category();
std::error_code make_error_code(LinkRefusalKind kind);

struct LinkRefusal {
  std::filesystem::path path;    // the file as it was found
  std::filesystem::path target;  // its real path
  LinkRefusalKind kind;

  bool operator==(const LinkRefusal&) const = default;
};

// The line a turn's notes carry for a file left out: the file and where it leads.
std::string link_refusal_note(const LinkRefusal& refusal);

// Decides whether the file at `path`, whose real path (every link followed) is `real`, may be
// read: none when it may. `folder` is the real path of the folder it must stay inside; none for
// the user's own folders, where only a secret path is refused.
std::optional<LinkRefusal> link_refusal(const std::filesystem::path& path, const std::filesystem::path& real,
                                        const std::optional<std::filesystem::path>& folder);

struct LinkedFile {
  UniqueFd fd;
  struct stat status {};
};

// The outcome of opening a linked file: the file (none when nothing is there, a link that leads
// nowhere included), or the system's error, or a refusal (its error is the refusal's kind).
struct LinkedOpen {
  std::expected<std::optional<LinkedFile>, std::error_code> file;
  std::optional<LinkRefusal> refusal;
};

// Opens the regular file at `path` for reading under the rule above, `folder` as found (its real
// path is taken here). The file is opened at its real path with no link allowed on the way, so a
// link put in place after the check fails the open. Never blocks on a named pipe; anything but a
// regular file is refused as read_stored_file refuses it.
LinkedOpen open_linked_file(const std::filesystem::path& path, const std::optional<std::filesystem::path>& folder);

// The outcome of reading a linked file: its bytes as read_stored_file gives them, and the
// refusal when the rule left it unread.
struct LinkedRead {
  StoredFileBytes bytes;
  std::optional<LinkRefusal> refusal;
};

// Reads the whole file as open_linked_file opens it, at most `max_bytes` bytes.
LinkedRead read_linked_file(const std::filesystem::path& path, const std::optional<std::filesystem::path>& folder,
                            std::size_t max_bytes);

}  // namespace velmo

template <>
struct std::is_error_code_enum<velmo::LinkRefusalKind> : std::true_type {};
