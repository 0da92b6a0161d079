// The settings store: "settings.json" in the data directory, the stored form of Prefs. There is
// no cache: every reader parses the file afresh, and every read and write holds the one settings
// lock, which other processes on the same data directory take too. A write merges the record into the object found in the file, so members this program
// does not know survive.
#pragma once

#include "common/result.hpp"
#include "settings/prefs.hpp"
#include "storage/file_lock.hpp"
#include "storage/storage.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// The shared state object. Its lock guards no data: it is the settings lock, held by every
// operation that reads or writes the file, from the read to the end of the write.
class Settings {
 public:
  explicit Settings(const std::filesystem::path& data_dir);

  const JsonFile& file() const { return m_file; }
  StoredFileLock& lock() { return m_lock; }

 private:
  JsonFile m_file;  // "settings.json", not private
  StoredFileLock m_lock;
};

// Top-level members of the file that a read left out because they nest deeper than JSON from
// outside may (kJsonMaxDepth levels): they would make every later copy and write of the object
// recurse that deep.
using DroppedMembers = std::vector<std::string>;

// The file's top-level object (empty when the file is missing, unreadable, not JSON or not an
// object), without the members nested too deep, whose names go to `dropped`. A link of this user
// to a file of this user is read through; an unreadable file (any other link, a pipe or a device
// in its place included) is reported on standard error; one that is not JSON is set aside. The
// caller holds the settings lock.
nlohmann::json settings_read_raw(const Settings& settings, DroppedMembers* dropped = nullptr);

// The current preferences. Takes the settings lock itself.
Prefs settings_load(Settings& settings);

// Writes `prefs` merged over `raw` (all 26 members replaced, other members kept). Fails with
// "не удалось сохранить {}: {}". Once written, says on standard error that each member of
// `dropped` that is not a preference is gone from the file. The caller holds the settings lock.
[[nodiscard]] Status settings_write(const Settings& settings, nlohmann::json raw, const Prefs& prefs,
                                    const DroppedMembers& dropped = {});

// Applies a partial change and writes it at once; returns the new record. Refuses a patch that
// is not an object, and the first member that apply_pref refuses (in key order) with nothing
// written. Takes the settings lock itself, from the read to the end of the write.
[[nodiscard]] Result<Prefs> settings_patch(Settings& settings, const nlohmann::json& patch);

// The accelerator of one menu command: the stored one, none for the empty text, else `fallback`.
// Reads the file once per call, on the calling thread.
std::optional<std::string> keybinding_or_default(Settings& settings, std::string_view id, std::string_view fallback);

// The body of the command settings_get: all 26 preferences, read on the pool for blocking jobs.
// Never fails: when that job ends without a result, the defaults are the answer.
nlohmann::json settings_get(Settings& settings);

}  // namespace velmo
