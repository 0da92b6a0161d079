/*
 * Keeps a JSON object on disk that maps folder keys to fingerprints. Both the queries and
 * trust_list_set go through read_list and list_key, so a folder is looked up under the same key it
 * was stored under. Only trust_list_set takes the file's lock; the queries read the file anew at
 * each call and keep nothing in memory.
 */
#include "extensions/trust_list.hpp"

#include "common/read_json.hpp"
#include "common/utf8.hpp"
#include "extensions/file_locks.hpp"
#include "storage/storage.hpp"
#include "storage/stored_file.hpp"

#include <mutex>

namespace velmo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct ListRead {
  // Starts as an object because a default json is null, and erasing by key from null throws.
  json object = json::object();
  bool damaged = false;  // the file is there but holds no JSON object
};

ListRead read_list(const fs::path& path) {
  auto bytes = read_stored_file(path, kStateFileMaxBytes);
  // A file over the size limit counts as damaged, so a change moves it aside instead of writing
  // over it.
  if (!bytes) return {.damaged = bytes.error() == StoredFileError::too_large};
  if (!*bytes) return {};
  auto read = read_json(**bytes, {.max_bytes = kStateFileMaxBytes});
  if (!read || !read->value.is_object()) return {.damaged = true};
  return {.object = std::move(read->value)};
}

std::string list_key(const fs::path& folder) { return utf8_lossy(folder.native()); }

}  // namespace

json read_json_object_file(const fs::path& path) { return read_list(path).object; }

Status trust_list_set(const fs::path& list, const fs::path& folder, std::optional<std::string_view> fingerprint) {
  // Held over the read, the change and the write: otherwise two changes at once could start from
  // the same list and the later write would lose the earlier one's entry.
  std::lock_guard lock(shared_file_lock(list));
  ListRead read = read_list(list);
  // Has to come before the write, which puts the new list at this same path.
  if (read.damaged) set_aside_corrupt_file(list);
  if (fingerprint) {
    read.object[list_key(folder)] = std::string(*fingerprint);
  } else {
    read.object.erase(list_key(folder));
  }
  std::string text = pretty_json(read.object);
  if (text.ends_with('\n')) text.pop_back();
  if (auto written = atomic_write(list, text); !written) return fail(io_error_text(written.error()));
  return {};
}

bool trust_list_contains(const fs::path& list, const fs::path& folder) {
  return read_json_object_file(list).contains(list_key(folder));
}

bool trust_list_matches(const fs::path& list, const fs::path& folder, std::string_view fingerprint) {
  // Refused before the file is read, so even a stored empty string does not match.
  if (fingerprint.empty()) return false;
  const json object = read_json_object_file(list);
  auto it = object.find(list_key(folder));
  // The type is tested first because get_ref throws on a value that is not a string.
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == fingerprint;
}

}  // namespace velmo
