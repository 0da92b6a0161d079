/*
 * Scans the folders of other coding tools and builds the list of what can be carried over. Each
 * source from import_sources is walked in turn, and what it holds becomes candidates: an item to
 * show, paired with the payload the apply step acts on. What is already in the data folder stays
 * in the list, marked as existing. Duplicates go last, once all sources are in. The apply step
 * runs the same scan again and finds its items by id, so ids depend on sources and names, not on
 * positions.
 */
#include "importer/import_scan.hpp"

#include "common/unicode.hpp"
#include "common/user_folders.hpp"
#include "common/utf8.hpp"
#include "extensions/extension_files.hpp"
#include "importer/import_servers.hpp"
#include "importer/import_sources.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <tuple>

namespace velmo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kExcerptChars = 160;
constexpr std::string_view kSkillFile = "SKILL.md";
// Looked up in the data folder, not in a source: its text decides whether an instruction text
// counts as already there.
constexpr std::string_view kAboutFile = "CLAUDE.md";
// The block and the import lines the memory's link writes into Claude instruction files.
constexpr std::string_view kOwnBlockBegin = "<!-- velmo:begin -->";
constexpr std::string_view kOwnBlockEnd = "<!-- velmo:end -->";
constexpr std::string_view kOwnFolderMark = ".velmo";

// For showing only. Bytes that are not UTF-8 are replaced here, since the JSON library throws on
// them when dumping, so the payloads keep the fs::path itself for later file access.
std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

// The link itself is looked at, not its target, so a dangling link still counts as a taken name. A
// status that cannot be read counts as absent.
bool exists_no_follow(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// The pieces of `text` between line feeds (a final line feed gives an empty last piece).
std::vector<std::string_view> line_feed_pieces(std::string_view text) {
  // The pieces are views into the caller's text, which must outlive them. An empty text gives one
  // empty piece; "a\n\nb" gives "a", "" and "b".
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(at));
      return pieces;
    }
    pieces.push_back(text.substr(at, end - at));
    // May equal the text's size after a final line feed; substr allows that position and gives the
    // empty last piece.
    at = end + 1;
  }
}

// The first line that says something, as a heading's text when it is one.
std::string body_description(std::string_view body) {
  for (std::string_view line : line_feed_pieces(body)) {
    if (is_blank_text(line)) continue;
    while (line.starts_with('#')) line.remove_prefix(1);
    // Trimmed after the hashes are gone, so "## Setup" becomes " Setup" and then "Setup".
    return std::string(trim_unicode(line));
  }
  return {};
}

std::string description_of(const FrontMatter& front) {
  if (std::optional<std::string_view> field = front_matter_field(front, "description")) return std::string(*field);
  return body_description(front.body);
}

ImportCandidate definition_candidate(std::string id, const ImportSource& source, std::string kind, std::string name,
                                     const FrontMatter& front, const fs::path& from, bool exists,
                                     ImportPayload payload) {
  // Filled by position, so the order must follow the fields of ImportItem. The last two are the
  // note and the problem; without a problem the apply step goes on to the payload.
  ImportItem item{std::move(id),
                  source.label,
                  std::move(kind),
                  std::move(name),
                  one_line_excerpt(description_of(front)),
                  path_text(from),
                  exists,
                  std::nullopt,
                  std::nullopt};
  return {std::move(item), std::move(payload)};
}

std::vector<ImportCandidate> scan_skills_folder(const ImportSource& source, const fs::path& folder,
                                                const fs::path& data_dir) {
  std::vector<fs::path> entries = folder_entries(folder);
  std::erase_if(entries, [](const fs::path& entry) { return entry.filename().native().starts_with('.'); });
  std::ranges::sort(entries, {}, [](const fs::path& entry) -> const std::string& { return entry.filename().native(); });

  std::vector<ImportCandidate> candidates;
  for (const fs::path& entry : entries) {
    // This also sorts out plain files and folders that are no skill: without a SKILL.md that can
    // be read there is no candidate.
    const std::optional<std::string> text = read_import_text_file(entry / kSkillFile);
    if (!text) continue;
    const FrontMatter front = parse_front_matter(*text);
    const std::optional<std::string_view> field = front_matter_field(front, "name");
    std::string name = field ? std::string(*field) : utf8_lossy(entry.filename().native());
    // The name becomes a path component below the data folder, here and in the apply step, and it
    // may come from the file's own front matter, so an invalid one is dropped.
    if (!is_valid_extension_name(name)) continue;
    // A taken name is still offered, only marked. The apply step checks its target again, because
    // the folder can change in between.
    const bool exists = exists_no_follow(data_dir / kSkillsFolder / name);
    // Built while the name is still whole, as the next statement moves it away. A skill "pdf" of
    // Codex gets "skill:codex:pdf".
    std::string id = fmt::format("skill:{}:{}", source.id, name);
    candidates.push_back(definition_candidate(std::move(id), source, "skill", std::move(name), front, entry, exists,
                                              ImportSkillPayload{entry}));
  }
  return candidates;
}

// Follows links, so a link to a folder counts as one; an error counts as no folder.
bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// A commands folder's files one level into its sub-folders; an agents folder's entries as they are.
std::vector<fs::path> definition_paths(const fs::path& folder, std::string_view kind) {
  std::vector<fs::path> paths;
  for (fs::path& entry : folder_entries(folder)) {
    if (kind == "command" && is_folder(entry)) {
      // The sub-folder leaves no trace in the name: "commands/git/commit.md" is later offered as
      // "commit".
      for (fs::path& inner : folder_entries(entry)) paths.push_back(std::move(inner));
      continue;
    }
    paths.push_back(std::move(entry));
  }
  // Directory order is unspecified. Sorting fixes which of two files with the same name comes
  // first, and the scan keeps that one: "a/run.md" wins over "b/run.md".
  std::ranges::sort(paths);
  return paths;
}

std::vector<ImportCandidate> scan_import_folder(const ImportSource& source, const fs::path& folder,
                                                const fs::path& data_dir, std::string_view kind) {
  // Must agree with the folder the apply step picks by the item's kind, or the existing mark would
  // speak of another place.
  const std::string_view target_folder = kind == "command" ? kCommandsFolder : kAgentsFolder;
  std::set<std::string> seen;
  std::vector<ImportCandidate> candidates;
  for (const fs::path& path : definition_paths(folder, kind)) {
    if (path.extension() != ".md") continue;
    const std::optional<std::string> text = read_import_text_file(path);
    if (!text) continue;
    const FrontMatter front = parse_front_matter(*text);
    std::string name = utf8_lossy(path.stem().native());
    // A command is named by its file alone; a subagent's front matter may override the file name.
    if (kind == "agent") {
      if (std::optional<std::string_view> field = front_matter_field(front, "name")) name = std::string(*field);
    }
    // A file with front matter but no body has nothing to carry over.
    if (!is_valid_extension_name(name) || is_blank_text(front.body)) continue;
    // Covers this one folder. The same name in another folder or source is left to
    // remove_duplicates, which also compares the text.
    if (!seen.insert(name).second) continue;
    const bool exists = exists_no_follow(data_dir / target_folder / (name + ".md"));
    std::string id = fmt::format("{}:{}:{}", kind, source.id, name);
    candidates.push_back(definition_candidate(std::move(id), source, std::string(kind), std::move(name), front, path,
                                              exists, ImportFilePayload{path}));
  }
  return candidates;
}

// The text without the blocks the program wrote into it and without its lines importing the
// program's own files.
std::string clean_instruction_text(std::string text) {
  // Each round cuts one block with both markers, so the loop ends. With "ab", the 20-character
  // begin marker, "x", the 18-character end marker and "c", begin is 2 and end is 23; 23 + 18 - 2
  // = 39 characters go and "abc" stays. A marker without its partner stops the loop.
  for (;;) {
    const std::size_t begin = text.find(kOwnBlockBegin);
    const std::size_t end = text.find(kOwnBlockEnd);
    if (begin == std::string::npos || end == std::string::npos || begin > end) break;
    text.erase(begin, end + kOwnBlockEnd.size() - begin);
  }
  std::string kept;
  bool first = true;
  for (std::string_view line : line_feed_pieces(text)) {
    const std::string_view start = trim_unicode_start(line);
    // Line feeds are put back only between kept lines, so a dropped import leaves no gap:
    // "a\n@~/.velmo/x.md\nb" becomes "a\nb".
    if (start.starts_with('@') && line.find(kOwnFolderMark) != std::string_view::npos) continue;
    if (!first) kept += '\n';
    kept += line;
    first = false;
  }
  return std::string(trim_unicode(kept));
}

// Counts as existing when the whole cleaned text stands word for word in the about-me text, the
// same test the apply step makes before it appends.
std::optional<ImportCandidate> instruction_candidate(const ImportSource& source, const fs::path& file,
                                                     const std::string& about) {
  std::optional<std::string> text = read_import_text_file(file);
  if (!text) return std::nullopt;
  std::string cleaned = clean_instruction_text(std::move(*text));
  // A file holding only the program's own block and imports ends up here, so the program never
  // offers its own text back.
  if (cleaned.empty()) return std::nullopt;
  // The text is trimmed and has no final line feed, so "a\nb\nc" has two feeds and three lines.
  const std::size_t lines = static_cast<std::size_t>(std::ranges::count(cleaned, '\n')) + 1;
  ImportItem item{fmt::format("instructions:{}", source.id),
                  source.label,
                  "instructions",
                  utf8_lossy(file.filename().native()),
                  one_line_excerpt(body_description(cleaned)),
                  path_text(file),
                  about.find(cleaned) != std::string::npos,
                  fmt::format("{} строк — допишутся в «О себе»", lines),
                  std::nullopt};
  return ImportCandidate{std::move(item), ImportInstructionsPayload{std::move(cleaned)}};
}

// The text a duplicate is recognised by: a skill's SKILL.md or a definition file's text.
std::optional<std::string> duplicate_content(const ImportCandidate& candidate) {
  // A skill is compared by its SKILL.md alone; other files in its folder do not count. Servers and
  // instruction texts give no content and are never taken for duplicates.
  if (const auto* skill = std::get_if<ImportSkillPayload>(&candidate.payload))
    return read_import_text_file(skill->folder / kSkillFile).value_or(std::string());
  if (const auto* file = std::get_if<ImportFilePayload>(&candidate.payload))
    return read_import_text_file(file->file).value_or(std::string());
  return std::nullopt;
}

// The same skill, command or subagent installed alike for several tools is offered once, under
// the first source that has it.
void remove_duplicates(std::vector<ImportCandidate>& candidates) {
  // Kind, name and text together. Two skills of one name with different texts both stay.
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  std::erase_if(candidates, [&](const ImportCandidate& candidate) {
    std::optional<std::string> content = duplicate_content(candidate);
    if (!content) return false;
    return !seen.emplace(candidate.item.kind, candidate.item.name, std::move(*content)).second;
  });
}

template <class T>
void append(std::vector<T>& to, std::vector<T> more) {
  for (T& one : more) to.push_back(std::move(one));
}

}  // namespace

// The order of the sources matters: remove_duplicates keeps the first of equal items, so a skill
// found in both Claude Code and Codex is shown under Claude Code. Paths are listed without
// checking that they exist. The source ids go into the item ids.
std::vector<ImportSource> import_sources(const ImportContext& context) {
  const fs::path& home = context.home;
  using F = McpFileFormat;
  // Both places are listed on each platform, without asking which one this is; the Windows one
  // joins only when APPDATA is known.
  std::vector<McpConfigFile> desktop_files = {
      {home / "Library/Application Support/Claude/claude_desktop_config.json", F::json},
      {home / ".config/Claude/claude_desktop_config.json", F::json}};
  if (context.appdata) desktop_files.push_back({*context.appdata / "Claude" / "claude_desktop_config.json", F::json});

  std::vector<ImportSource> sources;
  sources.push_back({"claude",
                     "Claude Code",
                     {{home / ".claude.json", F::claude_user}, {home / ".claude/settings.json", F::json}},
                     {home / ".claude/skills"},
                     {home / ".claude/commands"},
                     {home / ".claude/agents"},
                     {home / ".claude/CLAUDE.md"}});
  sources.push_back({"claude-desktop", "Claude Desktop", std::move(desktop_files), {}, {}, {}, {}});
  // Codex prompts stand in the commands position and are therefore offered as commands.
  sources.push_back({"codex",
                     "Codex",
                     {{home / ".codex/config.toml", F::codex_toml}},
                     {home / ".codex/skills"},
                     {home / ".codex/prompts"},
                     {},
                     {home / ".codex/AGENTS.md"}});
  sources.push_back({"zcode",
                     "ZCode",
                     {{home / ".zcode/cli/config.json", F::json},
                      {home / ".zcode/config.json", F::json},
                      {home / ".zcode/mcp.json", F::json}},
                     {home / ".zcode/skills", home / ".zcode/cli/skills"},
                     {home / ".zcode/commands"},
                     {home / ".zcode/agents"},
                     {home / ".zcode/AGENTS.md"}});
  sources.push_back({"kimi",
                     "Kimi",
                     {{home / ".kimi/mcp.json", F::json}, {home / ".kimi-code/mcp.json", F::json}},
                     {home / ".kimi/skills", home / ".kimi-code/skills"},
                     {},
                     {home / ".kimi/agents", home / ".kimi-code/agents"},
                     {home / ".kimi/AGENTS.md", home / ".kimi-code/AGENTS.md"}});
  sources.push_back(
      {"agents", "Общие (~/.agents)", {{home / ".agents/mcp.json", F::json}}, {home / ".agents/skills"}, {}, {}, {}});
  return sources;
}

ImportContext import_context(fs::path data_dir, std::string site_host) {
  ImportContext context;
  // Without a home folder the source paths hang off the root, so they stay absolute and do not
  // depend on the working directory.
  context.home = home_dir_from_env().value_or(fs::path("/"));
  context.data_dir = std::move(data_dir);
  const char* appdata = std::getenv("APPDATA");
  // The variable may be unset, which gives a null pointer; a value that is not UTF-8 is treated as
  // unset.
  if (appdata && is_valid_utf8(appdata)) context.appdata = fs::path(appdata);
  context.site_host = std::move(site_host);
  return context;
}

// A missing note or problem is written as null, so both keys are present in each item.
void to_json(nlohmann::json& out, const ImportItem& item) {
  out = nlohmann::json{{"id", item.id},
                       {"agent", item.agent},
                       {"kind", item.kind},
                       {"name", item.name},
                       {"detail", item.detail},
                       {"source", item.source},
                       {"exists", item.exists},
                       {"note", item.note ? nlohmann::json(*item.note) : nlohmann::json(nullptr)},
                       {"problem", item.problem ? nlohmann::json(*item.problem) : nlohmann::json(nullptr)}};
}

std::vector<ImportCandidate> collect_import_items(const ImportContext& context) {
  const std::set<std::string> existing = existing_server_names(context.data_dir);
  // A missing file reads as empty text, in which no instruction text is found, so none is marked
  // as existing.
  const std::string about = read_import_text_file(context.data_dir / kAboutFile).value_or(std::string());

  std::vector<ImportCandidate> candidates;
  for (const ImportSource& source : import_sources(context)) {
    for (const McpConfigFile& file : source.mcp_files)
      append(candidates, import_server_candidates(file, source, existing, context.site_host));
    for (const fs::path& folder : source.skills)
      append(candidates, scan_skills_folder(source, folder, context.data_dir));
    for (const fs::path& folder : source.commands)
      append(candidates, scan_import_folder(source, folder, context.data_dir, "command"));
    for (const fs::path& folder : source.agents)
      append(candidates, scan_import_folder(source, folder, context.data_dir, "agent"));
    for (const fs::path& file : source.instructions) {
      if (std::optional<ImportCandidate> candidate = instruction_candidate(source, file, about))
        candidates.push_back(std::move(*candidate));
    }
  }
  // Only after all sources are in, because equal items mostly sit in different sources. Candidates
  // keep their order, which apply_import relies on when it takes the first with a given id.
  remove_duplicates(candidates);
  return candidates;
}

// Used for the result lines of the apply step, as in "навык «pdf» (Codex)". Instructions are named
// by their tool alone, without the file name.
std::string import_item_label(const ImportItem& item) {
  if (item.kind == "instructions") return fmt::format("инструкции {}", item.agent);
  std::string_view word = "инструкции";
  if (item.kind == "command") word = "команда";
  if (item.kind == "skill") word = "навык";
  if (item.kind == "agent") word = "субагент";
  if (item.kind == "mcp") word = "MCP-сервер";
  return fmt::format("{} «{}» ({})", word, item.name, item.agent);
}

// Source texts and the about-me text share this one size limit. Callers take an empty optional as
// nothing to offer or an empty text.
std::optional<std::string> read_import_text_file(const fs::path& path) {
  return read_small_text_file(path, std::nullopt, nullptr, kImportTextFileMaxBytes);
}

std::string one_line_excerpt(std::string_view text) {
  // Whitespace is collapsed before the cut, so the limit counts characters of the finished line
  // and not runs of spaces or line feeds.
  return truncate_chars(collapse_whitespace(text), kExcerptChars);
}

}  // namespace velmo
