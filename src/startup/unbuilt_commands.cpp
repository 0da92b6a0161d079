// Commands whose modules are not built yet: their names, kinds and keys, so that the table of
// the interface's commands stays whole and a call of one is answered as an unknown command. A
// module that builds one declares it in its own command file and takes its line out of here.
#include "startup/program_commands.hpp"

namespace velmo {

// Every entry is made by declared_command from a name, a kind and, where the command takes any,
// its keys; no function to run is given. The names and keys are plain strings that the compiler
// cannot check against the interface, so their spelling has to be kept exactly, including the
// mixed case of "providerId" and "onEvent". Commands without keys, such as editors_list or
// telegram_status, leave the third argument out.
CommandList unbuilt_commands() {
  using namespace arg;
  // A key is required unless it is wrapped in optional: fs_find must have "root" and "query" but
  // may omit "limit", and telegram_set_token may come without its only key. The same key can
  // differ in type between commands: "untracked" is a boolean for git_diff but an optional list of
  // strings for git_files. The terminal commands have to agree among themselves: "cols" and "rows"
  // are u16 in both term_open and term_resize, and "id" is u32 wherever it appears.
  return {
      declared_command("fs_list", CommandKind::async, {str("path")}),
      declared_command("fs_find", CommandKind::async, {str("root"), str("query"), optional(whole("limit"))}),
      declared_command("fs_grep", CommandKind::async, {str("root"), str("query")}),
      declared_command("fs_read", CommandKind::async, {str("path")}),
      declared_command("open_in", CommandKind::async, {str("editor"), str("path")}),
      declared_command("editors_list", CommandKind::async),
      declared_command("open_link", CommandKind::sync, {str("href"), optional(str("cwd"))}),
      declared_command("git_status", CommandKind::async, {str("root")}),
      declared_command("git_log", CommandKind::async, {str("repo"), optional(whole("limit"))}),
      declared_command("git_show", CommandKind::async, {str("repo"), str("hash")}),
      declared_command("git_branches", CommandKind::async, {str("repo")}),
      declared_command("git_switch", CommandKind::async, {str("repo"), str("name"), boolean("create")}),
      declared_command("git_commit", CommandKind::async, {str("repo"), str("message"), boolean("all")}),
      declared_command("git_push", CommandKind::async, {str("repo")}),
      declared_command("git_files", CommandKind::async, {str("repo"), str("action"), strings("paths"), optional(strings("untracked"))}),
      declared_command("git_diff", CommandKind::async, {str("repo"), str("path"), boolean("staged"), boolean("untracked")}),
      declared_command("git_message", CommandKind::async, {str("repo"), str("providerId"), str("model")}),
      declared_command("term_open", CommandKind::sync, {optional(str("cwd")), u16("cols"), u16("rows"), channel("onEvent")}),
      declared_command("term_write", CommandKind::sync, {u32("id"), str("data")}),
      declared_command("term_resize", CommandKind::sync, {u32("id"), u16("cols"), u16("rows")}),
      declared_command("term_close", CommandKind::sync, {u32("id")}),
      declared_command("automations_list", CommandKind::sync),
      declared_command("automation_save", CommandKind::sync, {record("task")}),
      declared_command("automation_toggle", CommandKind::sync, {str("id"), boolean("enabled")}),
      declared_command("automation_delete", CommandKind::sync, {str("id")}),
      declared_command("automation_run_now", CommandKind::async, {str("id")}),
      declared_command("telegram_status", CommandKind::sync),
      declared_command("telegram_update", CommandKind::sync, {json("patch")}),
      declared_command("telegram_link", CommandKind::sync),
      declared_command("telegram_unlink", CommandKind::sync),
      declared_command("telegram_set_token", CommandKind::async, {optional(str("token"))}),
  };
}

}  // namespace velmo
