/*
 * Reads and writes the JSON file that holds the preferences. settings_read_raw yields the file's
 * top-level object, prefs_from_json turns it into a record, and settings_write lays the record
 * back over that object and saves it. settings_load and settings_patch take the lock and then call
 * the unlocked steps; a patch holds it from the read to the save, so no other holder of the lock
 * can change the file in between.
 */
#include "settings/settings.hpp"

#include "common/read_json.hpp"
#include "runtime/task.hpp"
#include "storage/stored_file.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>

namespace velmo {

using nlohmann::json;

// The lock is built from the path inside m_file, so m_file has to stay declared before m_lock in
// the class: members are initialized in declaration order.
Settings::Settings(const std::filesystem::path& data_dir)
    : m_file{data_dir / "settings.json", false}, m_lock(m_file.path) {}

json settings_read_raw(const Settings& settings, DroppedMembers* dropped) {
  const auto& path = settings.file().path;
  // A link of the user's own is read through, as the writer writes through it.
  auto read = read_stored_file(path, kStateFileMaxBytes, FinalLink::own);
  if (!read) {
    std::string message =
        fmt::format("не удалось прочитать {}: {}", file_name_string(path), io_error_text(read.error()));
    fmt::print(stderr, "настройки: {}\n", message);
    return json::object();
  }
  // The read itself succeeded but there is no stored file, which is the normal first start, so
  // nothing is reported.
  if (!*read) return json::object();
  auto parsed = read_json(**read, {.max_bytes = kStateFileMaxBytes, .deep_member = DeepMember::drop});
  // Only a syntax error moves the file aside. Other parse errors fall through to the next test and
  // leave the file where it is.
  if (!parsed && parsed.error().kind == JsonErrorKind::syntax) {
    set_aside_corrupt_file(path);
    return json::object();
  }
  // JSON that is no object (an array too deep included) reads as empty and is replaced.
  if (!parsed || !parsed->value.is_object()) return json::object();
  // Reached only on success; on the earlier returns the caller's list keeps what it held.
  if (dropped) *dropped = std::move(parsed->dropped);
  return std::move(parsed->value);
}

Prefs settings_load(Settings& settings) {
  std::lock_guard lock(settings.lock());
  return prefs_from_json(settings_read_raw(settings));
}

Status settings_write(const Settings& settings, json raw, const Prefs& prefs, const DroppedMembers& dropped) {
  // Indexing an array, a text or a number by key throws, so anything but an object is replaced
  // before the merge.
  if (!raw.is_object()) raw = json::object();
  json members = serialize_prefs(prefs);
  // Only the values are moved out. The keys stay in members, which the contains test below still
  // depends on.
  for (auto& [key, value] : members.items()) raw[key] = std::move(value);
  // A failed save returns here, so the messages about lost fields appear only once the file has
  // really changed.
  TRY(save_json_value(settings.file(), raw));
  for (const std::string& name : dropped) {
    if (members.contains(name)) continue;  // a preference read as its default and written so
    fmt::print(stderr, "настройки: поле «{}» вложено глубже {} уровней — в {} не сохранено\n", name, kJsonMaxDepth,
               file_name_string(settings.file().path));
  }
  return {};
}

Result<Prefs> settings_patch(Settings& settings, const json& patch) {
  if (!patch.is_object()) return fail("ожидался объект настроек");
  std::lock_guard lock(settings.lock());
  DroppedMembers dropped;
  json raw = settings_read_raw(settings, &dropped);
  // A stored member that was refused, such as a zoom given as text, is now at its default, and the
  // write below puts that default in the file.
  Prefs prefs = prefs_from_json(raw);
  // A refusal leaves the function before the write. Changes already made, partial toggles
  // included, exist only in the local record and vanish with it.
  for (const auto& [key, value] : patch.items()) TRY(apply_pref(prefs, key, value));
  TRY(settings_write(settings, std::move(raw), prefs, dropped));
  return prefs;
}

std::optional<std::string> keybinding_or_default(Settings& settings, std::string_view id, std::string_view fallback) {
  Prefs prefs = settings_load(settings);
  auto it = prefs.keybindings.find(std::string(id));
  // The map holds only the user's own bindings: no entry gives the fallback, an entry "" gives no
  // accelerator, and other text is returned as stored.
  if (it == prefs.keybindings.end()) return std::string(fallback);
  if (it->second.empty()) return std::nullopt;
  return it->second;
}

json settings_get(Settings& settings) {
  auto read = rt::run_inline([&settings] { return serialize_prefs(settings_load(settings)); });
  if (!read.ok()) return serialize_prefs(default_prefs());
  return std::move(read).value();
}

}  // namespace velmo
