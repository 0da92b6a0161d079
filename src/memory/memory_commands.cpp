// memory_get, memory_save_note, memory_delete_note, memory_set_about, claude_link and
// claude_link_status.
#include "memory/memory_commands.hpp"

#include "commands/record_fields.hpp"
#include "common/utf8.hpp"
#include "datadir/data_dir.hpp"
#include "memory/claude_link.hpp"
#include "memory/memory.hpp"
#include "settings/settings.hpp"
#include "storage/storage.hpp"

#include <nlohmann/json.hpp>

namespace velmo {

// Joins the interface to the memory, the instruction-file link and the settings: a command's
// arguments are read into a small struct, the handler fetches the state object from the call, and
// the result or error is passed on. The rules on lengths, ids and types are left to the functions
// called, so only the shape of the JSON is checked here. The `type_identity` parameter carries no
// data; it picks this overload by the type wanted.
Result<NoteInput> read_record(const nlohmann::json& value, std::type_identity<NoteInput>) {
  const RecordFields fields = TRY(RecordFields::of(value, "struct NoteInput"));
  NoteInput note;
  note.id = TRY(fields.optional_text("id"));
  note.title = TRY(fields.text("title"));
  note.description = TRY(fields.optional_text("description"));
  note.type = TRY(fields.optional_text("type"));
  note.text = TRY(fields.optional_text("text"));
  return note;
}

namespace {

// The fields of the note sit one level down, under `note`, and are read by `read_record`.
struct SaveNoteArgs {
  NoteInput note;
};
VELMO_ARGS(SaveNoteArgs, note)

struct DeleteNoteArgs {
  std::string id;
};
VELMO_ARGS(DeleteNoteArgs, id)

struct SetAboutArgs {
  std::string text;
};
VELMO_ARGS(SetAboutArgs, text)

struct ClaudeLinkArgs {
  bool enable = false;
};
VELMO_ARGS(ClaudeLinkArgs, enable)

Result<nlohmann::json> memory_get(const CommandCall& call) {
  Memory& memory = call.state<Memory>();
  // The about-me text is read without the lock and `list_notes` takes it itself, so this handler
  // must not hold it.
  std::string about = TRY(read_about_file(memory));
  std::vector<MemoryNote> notes = TRY(list_notes(memory));
  const Prefs prefs = settings_load(call.state<Settings>());
  // The notes come back even when `enabled` is false; the flag only reports the setting. The
  // folder's path goes through `utf8_lossy` because the JSON library by default throws on invalid
  // UTF-8 when it writes text.
  return nlohmann::json{{"about", std::move(about)},
                        {"notes", notes},
                        {"enabled", prefs.memory},
                        {"dir", utf8_lossy(memory.data_dir.native())}};
}

}  // namespace

CommandList memory_commands() {
  return {
      async_command("memory_get", memory_get),
      async_command<SetAboutArgs>("memory_set_about",
                                  [](const CommandCall& call, SetAboutArgs args) {
                                    return save_about_file(call.state<Memory>(), args.text);
                                  }),
      async_command<SaveNoteArgs>("memory_save_note",
                                  [](const CommandCall& call, SaveNoteArgs args) {
                                    // The clock is read here and handed in, so the memory code
                                    // works with whatever time it is given.
                                    return memory_save_note(call.state<Memory>(), args.note, unix_now_signed());
                                  }),
      async_command<DeleteNoteArgs>("memory_delete_note",
                                    [](const CommandCall& call, DeleteNoteArgs args) {
                                      return memory_delete_note(call.state<Memory>(), args.id);
                                    }),
      async_command<ClaudeLinkArgs>("claude_link",
                                    [](const CommandCall& call, ClaudeLinkArgs args) {
                                      return claude_link(call.state<VelmoHome>(), args.enable);
                                    }),
      async_command("claude_link_status",
                    [](const CommandCall& call) -> Result<nlohmann::json> {
                      ClaudeLinkStatus status = TRY(claude_link_status(call.state<VelmoHome>()));
                      return nlohmann::json{{"linked", status.linked}, {"path", std::move(status.path)}};
                    }),
  };
}

}  // namespace velmo
