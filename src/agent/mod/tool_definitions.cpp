/*
 * Builds the tool descriptions the model is given: for each tool its name, the text telling when
 * and how to call it, and a JSON Schema for its arguments. Small helpers produce the schema
 * pieces, object_schema joins them into one object, and each definition function wraps the result
 * in a ToolDef. builtin_tool_definitions collects the common set, and tools_for_request then drops
 * what does not suit the mode or the provider. There is no shared state: each call builds fresh
 * values. The tool and argument names are a contract with the gate in tool_call.cpp, which
 * compares the same literals, so a rename has to be made on both sides.
 */
#include "agent/mod/tool_definitions.hpp"

#include "agent/tools/grep_tool.hpp"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace velmo {
namespace {

using json = nlohmann::json;

// The schemas use only "type", "properties", "required", "items", "enum", "description" and one
// "additionalProperties": defaults and limits are told in the descriptions, and the tools apply
// them.
enum class Need { required, optional };

// One argument of a tool, as listed in the braces passed to object_schema. The name is only a
// view, which suffices because the fields here use string literals and object_schema copies the
// text into the JSON.
struct SchemaField {
  std::string_view name;
  json schema;
  // A field written with two values is optional, so an argument the tool cannot work without must
  // carry Need::required explicitly; leaving it out compiles and quietly tells the model that it
  // may omit the argument.
  Need need = Need::optional;
};

// Turns the field list into an object schema. For example, a required "task_id" and an optional
// "wait_seconds" give properties with both names and required ["task_id"]. nlohmann::json keeps
// object keys sorted, so the properties come out alphabetically whatever the order of the list,
// while "required" is an array and keeps the list's order.
json object_schema(std::initializer_list<SchemaField> fields) {
  json properties = json::object();
  json required = json::array();
  for (const SchemaField& field : fields) {
    // The elements of an initializer_list are const, so the schema is copied here, not moved.
    // Names must be unique within one list: a repeated name would overwrite the earlier schema
    // and, if required, be listed twice below.
    properties[std::string(field.name)] = field.schema;
    if (field.need == Need::required) required.push_back(field.name);
  }
  // "required" is written even when no field is required, then as an empty array, because it
  // starts out as json::array() and not as null.
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// The double braces matter: nlohmann::json makes an object from a list whose elements are all
// pairs starting with a string, so this is {"type": "string"} for "string". With single braces it
// would be the array ["type", "string"].
json typed_schema(std::string_view type) { return {{"type", type}}; }

json described_schema(std::string_view type, std::string_view description) {
  return {{"type", type}, {"description", description}};
}

// Limits a text argument to the given values: string_enum({"up", "down"}) gives {"type": "string",
// "enum": ["up", "down"]}. The meaning of the values has to be told elsewhere, in the tool's own
// text, since no description is attached here.
json string_enum(std::initializer_list<std::string_view> values) {
  return {{"type", "string"}, {"enum", json(values)}};
}

json array_schema(json items) { return {{"type", "array"}, {"items", std::move(items)}}; }

// Used for screen coordinates. The schema fixes neither the length nor the order of the array, so
// the description has to say that it is [x, y].
json number_array_schema(std::string_view description) {
  return {{"type", "array"}, {"items", {{"type", "number"}}}, {"description", description}};
}

// The long texts are adjacent raw literals that the compiler joins with nothing between them, so
// the space before each closing )txt" is the gap between two words; an edited line has to keep it.
// The text names Read, Glob, Grep, Edit, Write, TaskOutput and TaskStop, and must follow if one of
// those tools is renamed.
ToolDef bash_tool_definition() {
  return {
      "Bash",
      R"txt(Run a shell command on the user's computer in the working folder and get its output (stdout and )txt"
      R"txt(stderr together). Use it for anything a terminal can do: inspect the system, run programs and )txt"
      R"txt(scripts, git, package managers, network requests (curl). Every call starts a fresh shell: `cd` )txt"
      R"txt(does not persist, so use absolute paths or `cd dir && …`. Do not use it to read, search or )txt"
      R"txt(edit files when Read, Glob, Grep, Edit or Write fit. Avoid interactive commands — they get no )txt"
      R"txt(input. Default timeout 120000 ms, maximum 600000. The user sees every command and may have to )txt"
      R"txt(approve it.)txt",
      object_schema({
          {"command", described_schema("string", "The command to run"), Need::required},
          {"description", described_schema("string", "What the command does, in 5–10 words, in the user's language")},
          {"timeout", described_schema("number", "Timeout in milliseconds (max 600000)")},
          {"run_in_background",
           described_schema("boolean",
                            "Start the command in the background and return at once (servers, watchers, long "
                            "builds). Read its output with TaskOutput, stop it with TaskStop.")},
      })};
}

// Second half of a background command: Bash with run_in_background starts it, and its task_id is
// what this tool and TaskStop require. The wait is optional and its unit and limit are told only
// in the tool's text, as the field itself has a bare type.
ToolDef task_output_tool_definition() {
  return {"TaskOutput",
          R"txt(Get new output of a background command started with Bash run_in_background, and whether it is )txt"
          R"txt(still running. wait_seconds (up to 60) waits for new output or for the command to finish.)txt",
          object_schema({
              {"task_id", typed_schema("string"), Need::required},
              {"wait_seconds", typed_schema("number")},
          })};
}

ToolDef task_stop_tool_definition() {
  // The inner braces make one SchemaField and the outer ones the list holding it; a schema with a
  // single argument needs both pairs.
  return {"TaskStop", R"txt(Stop a background command (and everything it started).)txt",
          object_schema({{"task_id", typed_schema("string"), Need::required}})};
}

ToolDef read_tool_definition() {
  return {
      "Read",
      R"txt(Read a text file. Returns lines prefixed with line numbers (cat -n format): by default up to )txt"
      R"txt(2000 lines from the start; for long files pass offset (1-based line) and limit. Always Read a )txt"
      R"txt(file before rewriting it with Write. Documents are read as text too: PDF, Word (.docx), Excel )txt"
      R"txt((.xlsx — each sheet as tab-separated rows) and PowerPoint (.pptx — slide by slide); they )txt"
      R"txt(cannot be edited with Edit/Write. Pictures (PNG, JPEG — screenshots, photos, diagrams) are )txt"
      R"txt(shown to you as images: Read one to look at it.)txt",
      object_schema({
          {"file_path", described_schema("string", "Absolute path, or relative to the working folder"), Need::required},
          {"offset", described_schema("integer", "First line to read (1-based)")},
          {"limit", described_schema("integer", "How many lines to read")},
      })};
}

// The gate's is_file_tool lists Glob by name together with Read, Grep, Edit and Write. For these
// tools approve offers the call's own "always" rule even when the guard has findings, so a rename
// here alone would change the rule the user is offered.
ToolDef glob_tool_definition() {
  return {"Glob",
          R"txt(Find files by path pattern (glob such as **/*.rs or src/**/*.tsx) in a folder — by default the )txt"
          R"txt(working folder. Respects .gitignore and skips hidden files. Returns absolute paths, most )txt"
          R"txt(recently modified first.)txt",
          object_schema({
              {"pattern", described_schema("string", "Glob pattern relative to the folder"), Need::required},
              {"path", described_schema("string", "Folder to search (default: working folder)")},
          })};
}

ToolDef grep_tool_definition() {
  // Assembled at run time, unlike the other descriptions, because the name of the regex engine
  // comes from the grep tool's header. The model is thus told the syntax of the engine named
  // there, and the text needs no edit when that constant changes.
  std::string description = "Search file contents with a regular expression (";
  description += tools::grep_engine_name;
  description +=
      R"txt( regex syntax) in a folder or a file, respecting .gitignore. output_mode: files_with_matches )txt"
      R"txt((default — matching files), content (matching lines with numbers; context, before_context )txt"
      R"txt(and after_context add lines around), count (matches per file). Narrow the search with glob )txt"
      R"txt((e.g. *.ts or *.{ts,tsx}) or type: a language (ts — .ts and .tsx, js — .js and .jsx, py, )txt"
      R"txt(go, rust, java…) or a file extension (tsx, vue); several — comma-separated.)txt";
  // output_mode is a bare enum: what each mode returns, and which one is the default, stands only
  // in the description above. A new mode therefore needs a change in both places.
  return {"Grep", std::move(description),
          object_schema({
              {"pattern", described_schema("string", "Regular expression"), Need::required},
              {"path", described_schema("string", "File or folder (default: working folder)")},
              {"glob", described_schema("string", "Only files matching this glob")},
              {"type", described_schema("string",
                                        "Only files of this language (ts, js, py, go, rust…) or extension (tsx, vue)")},
              {"output_mode", string_enum({"files_with_matches", "content", "count"})},
              {"case_insensitive", typed_schema("boolean")},
              {"context", described_schema("integer", "Lines before and after each match (content mode)")},
              {"before_context", typed_schema("integer")},
              {"after_context", typed_schema("integer")},
              {"head_limit", described_schema("integer", "Maximum lines in the answer (default 250)")},
              {"multiline", described_schema("boolean", "Let . match newlines (patterns across lines)")},
          })};
}

// The gate's is_change_tool matches "Write" and "Edit" by name and sends them through change_call,
// which works out the change before asking the user. Under another name the call would miss that
// path and be judged without a preview.
ToolDef write_tool_definition() {
  return {
      "Write",
      R"txt(Create a file or completely replace one. An existing file must be Read first. To change part of )txt"
      R"txt(a file use Edit. Missing folders are created. Documents: for a Word file (.docx) write Markdown )txt"
      R"txt(— headings, paragraphs, **bold**, *italic*, lists, tables, code blocks — and it is saved as )txt"
      R"txt(a real Word document; for an Excel file (.xlsx) write tables — Markdown tables, CSV or TSV )txt"
      R"txt(rows, a line "## Name" starts a new sheet, cells starting with = are formulas, the row above )txt"
      R"txt(|---| is the header. To change part of an existing Word or Excel file use Edit — it keeps the )txt"
      R"txt(formatting; Write rebuilds the document from your text.)txt",
      object_schema({
          {"file_path", described_schema("string", "Absolute path, or relative to the working folder"), Need::required},
          {"content", described_schema("string", "The whole new content"), Need::required},
      })};
}

ToolDef edit_tool_definition() {
  // Built apart from the field list because it needs one more member than described_schema gives.
  json cells = described_schema(
      "object", R"txt(Excel only, instead of a text replacement (then give old_string and new_string as empty )txt"
                R"txt(strings): cell address ("B2" on the first sheet or "Sheet!B2") → value)txt");
  // The keys are cell addresses, which cannot be listed as properties, and the values may be
  // numbers, text, booleans or null. The schema therefore says outright that members of any name
  // and type are accepted.
  cells["additionalProperties"] = true;
  // The raw literals need their txt delimiter here: the example "=SUM(D1:D3)" contains a bracket
  // followed by a quote, which would end a plain R"(...)" literal in the middle of the text.
  // old_string and new_string stay required even when cells is used, which is why the cells
  // description asks for them as empty strings.
  return {"Edit",
          R"txt(Replace exact text in a file. Copy old_string from what Read (or Grep) showed, character for )txt"
          R"txt(character — without the line number and tab at the start of each line — and never type it )txt"
          R"txt(from memory: if that part of the file is no longer in front of you, Read it again. Keep )txt"
          R"txt(old_string short: the lines you change, plus a neighbouring line when needed to make it occur )txt"
          R"txt(once (or set replace_all to change every occurrence). If old_string is not found, the error )txt"
          R"txt(shows the closest place in the file as it is now — copy from there. Word (.docx) and Excel )txt"
          R"txt((.xlsx) are edited in place, keeping all formatting: in Word old_string is text within one )txt"
          R"txt(paragraph as Read shows it (a line break in new_string becomes a line break in the paragraph); )txt"
          R"txt(in Excel old_string is text within one cell, or instead give cells to set by address — )txt"
          R"txt(numbers, text, formulas starting with =, true/false, null to clear, e.g. {"B2": 42, )txt"
          R"txt("Лист2!C3": "текст", "D4": "=SUM(D1:D3)"}; missing rows and cells are created, formulas )txt"
          R"txt(recalculate when the workbook opens.)txt",
          object_schema({
              {"file_path", typed_schema("string"), Need::required},
              {"old_string",
               described_schema("string",
                                "Exact text to replace, copied from the file as Read showed it (without line numbers)"),
               Need::required},
              {"new_string", described_schema("string", "Replacement text; an empty string deletes old_string"),
               Need::required},
              {"replace_all", described_schema("boolean", "Replace every occurrence")},
              {"cells", std::move(cells)},
          })};
}

// The schema asks for more than parse_todo_items is declared to need: status is required here,
// while the parser turns an unknown one into "pending". activeForm can stay optional because the
// parser falls back to the content. Since each call replaces the whole shown list, the text
// insists on sending all items every time.
ToolDef todo_write_tool_definition() {
  const json item = object_schema({
      {"content", described_schema("string", "What to do"), Need::required},
      {"status", string_enum({"pending", "in_progress", "completed"}), Need::required},
      {"activeForm", described_schema("string", "The same in progressive form, e.g. «Запускаю тесты»")},
  });
  return {"TodoWrite",
          R"txt(Keep a to-do list for a task with several steps; the user sees it. Send the whole list every )txt"
          R"txt(time. Statuses: pending, in_progress (one item at a time), completed — mark an item completed )txt"
          R"txt(as soon as it is done. Use it for tasks of 3 or more steps, not for simple questions.)txt",
          object_schema({{"todos", array_schema(item), Need::required}})};
}

// Built from the inside out: an option, then a question holding an array of options, then the list
// of questions. The gate reads "questions" and each "question" by these names, refuses a missing
// or empty list, and looks up the user's answer by the question's text, so that text is also the
// key of the answer.
ToolDef ask_user_question_tool_definition() {
  const json option = object_schema({
      {"label", typed_schema("string"), Need::required},
      {"description", typed_schema("string")},
  });
  const json question = object_schema({
      {"question", typed_schema("string"), Need::required},
      {"header", described_schema("string", "Short label, up to 12 characters")},
      {"options", array_schema(option), Need::required},
      {"multiSelect", typed_schema("boolean")},
  });
  return {"AskUserQuestion",
          R"txt(Ask the user to choose when you really need their decision to go on (preferences, unclear )txt"
          R"txt(requirements, a choice between approaches). 1–4 questions with 2–4 options each; the user )txt"
          R"txt(can also type their own answer. Do not ask what you can find out yourself.)txt",
          object_schema({{"questions", array_schema(question), Need::required}})};
}

// tools_for_request finds this tool by its name to leave it out for some providers, so the literal
// there must stay equal to this one.
ToolDef web_fetch_tool_definition() {
  return {"WebFetch",
          R"txt(Open a web page (http/https) and get its readable text — documentation, articles, API )txt"
          R"txt(references. Local and internal network addresses are refused (use Bash with curl for those). )txt"
          R"txt(Long pages are cut at 60000 characters.)txt",
          object_schema({{"url", described_schema("string", "Full http(s) URL"), Need::required}})};
}

// One flat schema serves all the actions, so only "action" can be required: url is needed for
// open, but means nothing for back. Which arguments go with which action is told in the text and
// in the field descriptions, and a new action has to be added to both the enum and the text. The
// gate's approve also matches "Browser" by name to choose the "always" rule.
ToolDef browser_tool_definition() {
  return {"Browser",
          R"txt(Control a real web browser (headless Chromium) to check web pages, including local dev servers )txt"
          R"txt((http://localhost:3000). Each call returns the rendered page: title, address, visible text and a )txt"
          R"txt(numbered list of interactive elements. Actions: open {url}; snapshot; click {index}; type )txt"
          R"txt({index, text, submit?} (replaces the field value, submit presses Enter); back; screenshot (shows )txt"
          R"txt(the page to the user); eval {script} (JavaScript in the page, returns its value); close. Use )txt"
          R"txt(element numbers from the latest result.)txt",
          object_schema({
              {"action", string_enum({"open", "snapshot", "click", "type", "back", "screenshot", "eval", "close"}),
               Need::required},
              {"url", described_schema("string", "For open: http(s) address")},
              {"index", described_schema("integer", "For click and type: element number")},
              {"text", described_schema("string", "For type")},
              {"submit", described_schema("boolean", "For type: press Enter after typing")},
              {"script", described_schema("string", "For eval: JavaScript expression")},
          })};
}

// The gate's exit_plan_mode reads "plan" and answers with an error when it is missing or blank.
// The same function emits the new mode after approval, which is the switch this text promises the
// model.
ToolDef exit_plan_mode_tool_definition() {
  return {"ExitPlanMode",
          R"txt(In plan mode, when the plan is ready: present it (Markdown, concrete steps and files) for the )txt"
          R"txt(user's approval. If approved, the mode switches and you continue straight away to implement the )txt"
          R"txt(plan; if not, you get the user's remarks — revise the plan and call again.)txt",
          object_schema({{"plan", described_schema("string", "The plan in Markdown"), Need::required}})};
}

// The turn's list adds the user's own subagents to this description and to the enum.
ToolDef agent_tool_definition() {
  // prepare_tool_call compares this name before it looks at the offered names and before the
  // permission judgement, and hands the call straight to agent_tool_call. subagent_type is left
  // optional, so a call may come without it.
  return {"Agent",
          R"txt(Hand a self-contained task to a subagent with its own fresh context and get back its final )txt"
          R"txt(report. Use subagent_type "Explore" for read-only research across many files (find where )txt"
          R"txt(something is defined, how a feature works); "general-purpose" for multi-step work that may run )txt"
          R"txt(commands and edit files. Give a complete, specific prompt: the subagent sees only it, not this )txt"
          R"txt(conversation. Several Agent calls in one message run one after another.)txt",
          object_schema({
              {"description", described_schema("string", "Short task title, 3–5 words, in the user's language"),
               Need::required},
              {"prompt", described_schema("string", "The full task for the subagent"), Need::required},
              {"subagent_type", string_enum({"Explore", "general-purpose"})},
          })};
}

}  // namespace

// Kept outside the unnamed namespace and absent from builtin_tool_definitions, so it reaches the
// model only when a caller adds it to the list itself. As with Browser, one flat schema covers all
// the actions and only "action" is required. The \n in the text sits in a raw literal, so the
// model reads a backslash and an n, not a line break.
ToolDef computer_tool_definition() {
  return {
      "Computer",
      R"txt(Control the user's real computer: see the screen and use the mouse and keyboard (main display). )txt"
      R"txt(Start with action screenshot: coordinates are pixels of the latest screenshot, (0,0) is its top-left )txt"
      R"txt(corner. Every action returns a fresh screenshot — check it before the next step. Actions: screenshot; )txt"
      R"txt(left_click / right_click / middle_click / double_click / triple_click {coordinate, text?: modifier )txt"
      R"txt(keys held during the click, e.g. "shift"}; mouse_move {coordinate}; left_click_drag )txt"
      R"txt({start_coordinate, coordinate}; type {text} (types into the focused field; \n presses Return); key )txt"
      R"txt({text: a key or combination — "Return", "Escape", "cmd+c", "ctrl+shift+t"; several separated by )txt"
      R"txt(spaces}; scroll {coordinate, scroll_direction: up|down|left|right, scroll_amount: wheel notches, )txt"
      R"txt(default 3}; wait {duration: seconds, max 10}; cursor_position. The computer runs Linux (X11): )txt"
      R"txt(shortcuts use ctrl (ctrl+c, ctrl+v, alt+tab); cmd is pressed as ctrl. Prefer shortcuts, the Bash )txt"
      R"txt(tool and the Browser tool where they can do the job — screen control is slow. If the user moves the )txt"
      R"txt(mouse, control stops: then ask the user.)txt",
      object_schema({
          {"action",
           string_enum({"screenshot", "left_click", "right_click", "middle_click", "double_click", "triple_click",
                        "mouse_move", "left_click_drag", "type", "key", "scroll", "wait", "cursor_position"}),
           Need::required},
          {"coordinate", number_array_schema("[x, y] in pixels of the latest screenshot")},
          {"start_coordinate", number_array_schema("For left_click_drag: [x, y] where the drag starts")},
          {"text", described_schema("string", "For type: the text. For key: key or combination. For clicks and "
                                              "scroll: modifier keys to hold")},
          {"scroll_direction", string_enum({"up", "down", "left", "right"})},
          {"scroll_amount", described_schema("integer", "Wheel notches (default 3)")},
          {"duration", described_schema("number", "For wait: seconds (max 10)")},
      })};
}

// The set before any filtering: ExitPlanMode and WebFetch are in it whatever the mode or provider,
// so it should pass through tools_for_request before a request. A new definition function has no
// effect until it is listed here or added by a caller. The list is built anew on each call, so the
// caller may change its copy, for example to extend the Agent entry.
std::vector<ToolDef> builtin_tool_definitions() {
  return {bash_tool_definition(),           task_output_tool_definition(),
          task_stop_tool_definition(),      read_tool_definition(),
          glob_tool_definition(),           grep_tool_definition(),
          write_tool_definition(),          edit_tool_definition(),
          todo_write_tool_definition(),     ask_user_question_tool_definition(),
          web_fetch_tool_definition(),      browser_tool_definition(),
          exit_plan_mode_tool_definition(), agent_tool_definition()};
}

// Copies the tools that suit this request, in their given order, and leaves the input untouched.
// With the 14 built-in tools, plan mode and provider_is_service false keep all 14, while default
// mode with provider_is_service true keeps 12. The result depends on the mode passed in, so it has
// to be worked out again after the mode changes.
std::vector<ToolDef> tools_for_request(std::span<const ToolDef> tools, PermissionMode mode, bool provider_is_service) {
  std::vector<ToolDef> offered;
  offered.reserve(tools.size());
  for (const ToolDef& tool : tools) {
    // Outside plan mode there is no plan to approve. The gate checks the mode again in
    // exit_plan_mode, since the mode can change after the model was given its list.
    if (tool.name == "ExitPlanMode" && mode != PermissionMode::plan) continue;
    // This test does not depend on the mode, so in plan mode with such a provider 13 of the 14
    // built-in tools remain.
    if (tool.name == "WebFetch" && provider_is_service) continue;
    offered.push_back(tool);
  }
  return offered;
}

}  // namespace velmo
