// The program's command table: the union of every module's list (the commands not built yet
// included) is exactly the interface's 125 commands, each with its kind and its keys in order.
#include "startup/program_commands.hpp"

#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace velmo;
using namespace velmo::arg;

// One row of the reference table, written out by hand instead of being derived from the modules'
// declarations, so that a change on the module side shows up as a difference. A command that is
// added, renamed or given other arguments needs its row here changed as well.
struct Expected {
  // A view, not a copy: the rows are built from string literals, which last for the whole run.
  std::string_view name;
  CommandKind kind;
  // True in two rows, upload_data and local_attachment_save; both are async and list no arguments.
  bool raw_body;
  // Order matters, because the vectors are compared element by element: git_commit must declare
  // repo, message and all in just that sequence.
  std::vector<ArgSpec> args;
};

// The interface's commands as the interface calls them.
const std::vector<Expected>& interface_commands() {
  // Built once, on the first call, and shared by reference afterwards, so its rows stay in place
  // while the test walks them. Each row gives the name, kind, raw body flag and arguments. Rows of
  // kind reply end with a channel named "reply", as in pick_folder, whose optional start comes
  // before it. A channel named "onEvent" is not tied to one kind: llm_chat is async and term_open
  // is sync, and both take one.
  static const std::vector<Expected> table = {
      {"ui_ready", CommandKind::sync, false, {}},
      {"app_info", CommandKind::sync, false, {}},
      {"app_prefs", CommandKind::sync, false, {}},
      {"test_log", CommandKind::sync, false, {str("line")}},
      {"quick_toggle", CommandKind::sync, false, {}},
      {"quick_hide", CommandKind::sync, false, {}},
      {"quick_resize", CommandKind::sync, false, {number("height")}},
      {"open_in_main", CommandKind::sync, false, {str("path")}},
      {"set_shortcut", CommandKind::sync, false, {boolean("enabled")}},
      {"set_autostart", CommandKind::sync, false, {boolean("enabled")}},
      {"open_external", CommandKind::sync, false, {str("url")}},
      {"notify", CommandKind::sync, false, {str("title"), optional(str("body"))}},
      {"pick_files", CommandKind::reply, false, {channel("reply")}},
      {"pick_folder", CommandKind::reply, false, {optional(str("start")), channel("reply")}},
      {"save_file", CommandKind::reply, false, {str("url"), str("name"), channel("reply")}},
      {"save_text", CommandKind::reply, false, {str("name"), str("text"), channel("reply")}},
      {"open_file", CommandKind::reply, false, {str("url"), str("name"), channel("reply")}},
      {"capture_screen", CommandKind::reply, false, {channel("reply")}},
      {"check_updates", CommandKind::reply, false, {channel("reply")}},
      {"update_status", CommandKind::sync, false, {}},
      {"update_install", CommandKind::sync, false, {}},
      {"auth_status", CommandKind::async, false, {}},
      {"auth_logout", CommandKind::async, false, {}},
      {"api", CommandKind::reply, false, {str("method"), str("path"), optional(json("body")), channel("reply")}},
      {"auth_login", CommandKind::reply, false, {channel("reply")}},
      {"auth_cancel", CommandKind::sync, false, {}},
      {"upload_data", CommandKind::async, true, {}},
      {"upload_files", CommandKind::async, false, {strings("paths")}},
      {"open_site", CommandKind::sync, false, {str("path")}},
      {"api_events", CommandKind::async, false, {str("messageId"), channel("onEvent")}},
      {"api_events_close", CommandKind::sync, false, {str("messageId")}},
      {"providers_list", CommandKind::async, false, {}},
      {"provider_save", CommandKind::async, false, {record("provider"), optional(str("apiKey"))}},
      {"provider_delete", CommandKind::async, false, {str("id")}},
      {"provider_models", CommandKind::reply, false, {optional(str("id")), optional(str("format")), optional(str("baseUrl")), optional(str("apiKey")), optional(str("checkId")), channel("reply")}},
      {"llm_chat", CommandKind::async, false, {str("requestId"), str("providerId"), str("model"), record("messages"), optional(record("options")), channel("onEvent")}},
      {"llm_cancel", CommandKind::sync, false, {str("requestId")}},
      {"chat_title", CommandKind::reply, false, {str("providerId"), str("model"), str("text"), optional(record("files")), channel("reply")}},
      {"settings_get", CommandKind::async, false, {}},
      {"settings_set", CommandKind::async, false, {json("patch")}},
      {"open_data_dir", CommandKind::sync, false, {}},
      {"local_chats_list", CommandKind::async, false, {optional(str("q"))}},
      {"local_chat_get", CommandKind::async, false, {str("id")}},
      {"local_chat_save", CommandKind::async, false, {record("chat")}},
      {"local_chat_update", CommandKind::async, false, {str("id"), optional(record("fields")), optional(record("messages")), optional(record("expect"))}},
      {"local_chat_delete", CommandKind::async, false, {str("id")}},
      {"local_usage", CommandKind::async, false, {optional(u32("days"))}},
      {"local_attachment_save", CommandKind::async, true, {}},
      {"local_attachment_from_path", CommandKind::async, false, {str("path")}},
      {"local_attachment_from_site", CommandKind::async, false, {str("fileId"), str("name"), str("mime")}},
      {"memory_get", CommandKind::async, false, {}},
      {"memory_set_about", CommandKind::async, false, {str("text")}},
      {"memory_save_note", CommandKind::async, false, {record("note")}},
      {"memory_delete_note", CommandKind::async, false, {str("id")}},
      {"claude_link", CommandKind::async, false, {boolean("enable")}},
      {"claude_link_status", CommandKind::async, false, {}},
      {"agent_start", CommandKind::async, false, {str("chatId"), str("msgId"), str("providerId"), str("model"), optional(record("options"))}},
      {"agent_stop", CommandKind::sync, false, {str("chatId")}},
      {"agent_steer", CommandKind::sync, false, {str("chatId"), str("text")}},
      {"agent_reply", CommandKind::sync, false, {str("chatId"), str("id"), record("reply")}},
      {"agent_set_mode", CommandKind::sync, false, {str("chatId"), str("mode")}},
      {"agent_runs", CommandKind::sync, false, {}},
      {"agent_undo", CommandKind::async, false, {str("chatId"), strings("toolUseIds")}},
      {"extension_dir", CommandKind::sync, false, {str("kind")}},
      {"extension_create", CommandKind::sync, false, {str("kind"), str("name")}},
      {"hooks_list", CommandKind::sync, false, {}},
      {"hooks_file", CommandKind::sync, false, {}},
      {"hooks_project", CommandKind::async, false, {str("cwd")}},
      {"hooks_trust", CommandKind::async, false, {str("cwd"), boolean("trust"), optional(str("fingerprint"))}},
      {"agents_list", CommandKind::sync, false, {optional(str("cwd"))}},
      {"commands_list", CommandKind::sync, false, {optional(str("cwd"))}},
      {"skills_list", CommandKind::sync, false, {optional(str("cwd"))}},
      {"plugins_list", CommandKind::async, false, {}},
      {"plugin_preview", CommandKind::async, false, {str("source")}},
      {"plugin_install", CommandKind::async, false, {str("source"), str("path")}},
      {"plugin_toggle", CommandKind::async, false, {str("name"), boolean("enabled")}},
      {"plugin_remove", CommandKind::async, false, {str("name")}},
      {"mcp_list", CommandKind::async, false, {optional(str("cwd"))}},
      {"mcp_save", CommandKind::async, false, {json("config")}},
      {"mcp_toggle", CommandKind::async, false, {str("name"), boolean("enabled")}},
      {"mcp_restart", CommandKind::async, false, {str("name")}},
      {"mcp_remove", CommandKind::async, false, {str("name")}},
      {"mcp_trust", CommandKind::async, false, {str("cwd"), boolean("trust"), optional(str("fingerprint"))}},
      {"mcp_project", CommandKind::async, false, {str("cwd")}},
      {"import_scan", CommandKind::async, false, {}},
      {"import_apply", CommandKind::async, false, {strings("ids")}},
      {"computer_status", CommandKind::sync, false, {}},
      {"computer_request", CommandKind::sync, false, {str("kind")}},
      {"fs_list", CommandKind::async, false, {str("path")}},
      {"fs_find", CommandKind::async, false, {str("root"), str("query"), optional(whole("limit"))}},
      {"fs_grep", CommandKind::async, false, {str("root"), str("query")}},
      {"fs_read", CommandKind::async, false, {str("path")}},
      {"fs_open", CommandKind::sync, false, {str("path")}},
      {"fs_reveal", CommandKind::sync, false, {str("path")}},
      {"open_in", CommandKind::async, false, {str("editor"), str("path")}},
      {"editors_list", CommandKind::async, false, {}},
      {"open_link", CommandKind::sync, false, {str("href"), optional(str("cwd"))}},
      {"git_status", CommandKind::async, false, {str("root")}},
      {"git_log", CommandKind::async, false, {str("repo"), optional(whole("limit"))}},
      {"git_show", CommandKind::async, false, {str("repo"), str("hash")}},
      {"git_branches", CommandKind::async, false, {str("repo")}},
      {"git_switch", CommandKind::async, false, {str("repo"), str("name"), boolean("create")}},
      {"git_commit", CommandKind::async, false, {str("repo"), str("message"), boolean("all")}},
      {"git_push", CommandKind::async, false, {str("repo")}},
      {"git_files", CommandKind::async, false, {str("repo"), str("action"), strings("paths"), optional(strings("untracked"))}},
      {"git_diff", CommandKind::async, false, {str("repo"), str("path"), boolean("staged"), boolean("untracked")}},
      {"git_message", CommandKind::async, false, {str("repo"), str("providerId"), str("model")}},
      {"ssh_hosts", CommandKind::async, false, {}},
      {"wsl_distros", CommandKind::async, false, {}},
      {"docker_containers", CommandKind::async, false, {}},
      {"remote_check", CommandKind::async, false, {optional(str("kind")), str("target"), str("path")}},
      {"term_open", CommandKind::sync, false, {optional(str("cwd")), u16("cols"), u16("rows"), channel("onEvent")}},
      {"term_write", CommandKind::sync, false, {u32("id"), str("data")}},
      {"term_resize", CommandKind::sync, false, {u32("id"), u16("cols"), u16("rows")}},
      {"term_close", CommandKind::sync, false, {u32("id")}},
      {"automations_list", CommandKind::sync, false, {}},
      {"automation_save", CommandKind::sync, false, {record("task")}},
      {"automation_toggle", CommandKind::sync, false, {str("id"), boolean("enabled")}},
      {"automation_delete", CommandKind::sync, false, {str("id")}},
      {"automation_run_now", CommandKind::async, false, {str("id")}},
      {"telegram_status", CommandKind::sync, false, {}},
      {"telegram_update", CommandKind::sync, false, {json("patch")}},
      {"telegram_link", CommandKind::sync, false, {}},
      {"telegram_unlink", CommandKind::sync, false, {}},
      {"telegram_set_token", CommandKind::async, false, {optional(str("token"))}},
  };
  return table;
}

// Compares in both directions. The modules' lists are first gathered into one map by name, where a
// second declaration of a name is reported. Then the totals are compared, and each row of the
// table is looked up in the map. Equal totals together with every row found leave no room for a
// declared command that the table lacks, provided that the table itself repeats no name.
TEST(ProgramCommands, TheModulesListsAreExactlyTheInterfacesCommands) {
  std::map<std::string_view, const CommandDecl*> declared;
  // Kept in a variable for the whole test, because the map stores pointers to the declarations and
  // views of their names instead of copies. Iterating over a copy of a list or declaration would
  // leave those pointers dangling, hence the references in the loops.
  auto lists = program_command_lists();
  for (const auto& list : lists) {
    // emplace does not overwrite: for a name already present it returns false and keeps the first
    // declaration, which is then the one compared below. The insertion happens inside the check,
    // so removing the check would leave the map empty.
    for (const auto& decl : list) EXPECT_TRUE(declared.emplace(decl.name, &decl).second) << decl.name << " twice";
  }
  // Guards the reference table first; if a row was lost or added by mistake, the comparisons below
  // would mean little, so the test stops here.
  ASSERT_EQ(interface_commands().size(), 125u);
  // Counts distinct names, so a duplicate does not raise it: 126 declarations with one name
  // repeated still give 125, and only the check in the loop above reports the repeat. An
  // undeclared row is named below, but a surplus command shows only as a wrong total here.
  EXPECT_EQ(declared.size(), 125u);
  for (const auto& expected : interface_commands()) {
    auto found = declared.find(expected.name);
    if (found == declared.end()) {
      // Records the failure and goes on, so one run names all the missing commands. The continue
      // is needed because the end iterator must not be dereferenced.
      ADD_FAILURE() << expected.name << " is declared by no module";
      continue;
    }
    const CommandDecl& decl = *found->second;
    // These three checks do not stop the test, so one run shows each way in which a command
    // differs, and the later commands are still compared.
    EXPECT_EQ(decl.kind, expected.kind) << expected.name;
    EXPECT_EQ(decl.raw_body, expected.raw_body) << expected.name;
    // Compares length, order and specs at once. For term_resize, swapping cols and rows fails even
    // though both are u16, since their names differ.
    EXPECT_EQ(decl.args, expected.args) << expected.name;
  }
}

// Registration covers commands with and without a body. The test samples both sorts: a few names
// that must have one, and one that must be known but have none.
TEST(ProgramCommands, RegisteringEveryListGivesTheBuiltCommandsTheirBodies) {
  CommandRegistry registry;
  register_program_commands(registry);
  // A sample, not the full set; a command that gains a body does not have to be added here.
  for (const char* built : {"settings_get", "settings_set", "open_data_dir", "open_site", "ui_ready", "notify"}) {
    EXPECT_TRUE(registry.has_body(built)) << built;
  }
  // Pins the state of a command that is declared only. Once git_status is given a body this
  // expectation fails, and another command without one has to take its place.
  EXPECT_FALSE(registry.has_body("git_status"));
  // Looks up the name itself, which tells a command registered without a body from one that was
  // not registered at all.
  ASSERT_NE(registry.find("git_status"), nullptr);
}

}  // namespace
