// Helpers every store of the data directory uses: the atomic writer, pretty JSON files,
// setting aside files that cannot be parsed, and identifiers.
#pragma once

#include "common/result.hpp"
#include "storage/stored_file.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velmo {

// The handle of one state file. A private file is written with mode 0600, any other with 0666
// (both before the process's file-creation mask).
struct JsonFile {
  std::filesystem::path path;
  bool is_private = false;
};

using IoStatus = std::expected<void, std::error_code>;

struct WriteOptions {
  // A new file gets mode 0600 when set, else 0666 (both before the process's file-creation mask).
  bool is_private = false;
  // An existing regular file keeps its permission bits (without set-id bits, which a write in
  // place would clear too); the mode above then applies only to a file that is new.
  bool keep_mode = false;
  // no_follow: a link at the target is replaced by the file. follow: the link stays, and the file
  // it leads to (through any chain of links) is the one replaced or created. own: as follow for
  // links of this user to a regular file of this user (or to none yet); any other link fails the
  // write with StoredFileError::foreign_owner or not_regular_file, and nothing is written.
  FinalLink final_link = FinalLink::no_follow;
};

// Writes `bytes` as the whole new content of `target`: into a temporary file of a fresh, unique
// name beside it (".<name>.<random>.tmp", created exclusively), flushed to disk, renamed over the
// target, then the folder is flushed. Missing folders above the target are created first.
// Readers see the old content or the new, never a mixture; concurrent writers of one target each
// replace it whole, the last rename winning. Fails with the system error; the target keeps its
// previous content (or stays absent) on every failure, and nothing but the write's own
// temporary file is ever removed (so a write killed midway leaves its temporary file behind).
// The target becomes a new file: other hard links keep the old content, and the old file's owner,
// access lists and extended attributes are not carried over.
[[nodiscard]] IoStatus atomic_write(const std::filesystem::path& target, std::string_view bytes,
                                    const WriteOptions& options = {});
[[nodiscard]] IoStatus atomic_write(const std::filesystem::path& target, std::string_view bytes, bool is_private);

// For tests of what a crash leaves on disk: called after each step of atomic_write that changes
// it ("created", "written", "flushed", "renamed", "folder flushed"), so that a test's child
// process can end itself there. None by default.
using AtomicWriteStepHook = void (*)(std::string_view step);
void set_atomic_write_step_hook(AtomicWriteStepHook hook);

// Serialises a JSON value the way every store writes it: two-space indentation, members in the
// value's own order (ascending for nlohmann::json), only '"', '\\' and control characters
// escaped, then a line feed.
std::string pretty_json(const nlohmann::json& value);
std::string pretty_json(const nlohmann::ordered_json& value);

// Writes the value pretty-printed through atomic_write. These are the files a person may edit
// and keep elsewhere: a link at the path is treated as FinalLink::own says, so the user's link
// stays and the file it leads to is replaced in its own folder. Fails with
// "не удалось сохранить {file name}: {error}".
[[nodiscard]] Status save_json_value(const JsonFile& file, const nlohmann::json& value);
[[nodiscard]] Status save_json_value(const JsonFile& file, const nlohmann::ordered_json& value);

// Renames a file that cannot be parsed to its name with ".broken-" and the Unix seconds
// appended (with "-2", "-3" … when an earlier set-aside of the same second holds that name) and
// says so on standard error. Silent when the rename fails; never fails its caller.
void set_aside_corrupt_file(const std::filesystem::path& path);

// Same, with another word in place of "broken" (the automations store uses "corrupt").
// Returns the new path, or nothing when the rename failed.
std::optional<std::filesystem::path> set_aside_file(const std::filesystem::path& path, std::string_view tag);

// The path's last name as text (invalid UTF-8 replaced); empty for the root, an empty path or
// one ending in "..".
std::string file_name_string(const std::filesystem::path& path);

// Whether anything is at the path, a link that leads nowhere included (links not followed).
bool something_at(const std::filesystem::path& path);

// `count` bytes from the system's random generator (getentropy), as url_safe_base64. A failing
// generator stops the program: nothing that needs a secret can go on without one.
std::string random_token(std::size_t count);

// 12 random bytes as unpadded URL-safe Base64: 16 characters that always pass is_valid_id.
std::string new_random_id();

// 1 to 64 bytes, each an ASCII letter, a digit, '-' or '_'.
bool is_valid_id(std::string_view text);

// The display text of an operating-system error.
std::string io_error_text(const std::error_code& error);

// Turns an IoStatus into a Status carrying the error's display text.
Status io_error_text(const IoStatus& outcome);

// Current time in whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t unix_now();
// The same as a signed number, for arithmetic with stored times.
std::int64_t unix_now_signed();

} // namespace velmo
