#include "agent/guard/guard.hpp"

#include "agent/guard/guard_paths.hpp"
#include "agent/guard/shell_parser.hpp"
#include "agent/guard/word_lists.hpp"
#include "agent/tools/address_policy.hpp"
#include "agent/tools/project_files.hpp"
#include "agent/tools/tool_input.hpp"
#include "agent/tools/tool_paths.hpp"
#include "agent/tools/url_host.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace velmo::guard {

namespace fs = std::filesystem;

namespace {

using namespace std::string_view_literals;

struct CategoryRow {
  std::string_view prefix;
  std::string_view category;
};

// Searched in order: the first prefix that begins a finding gives its category. Stored rules hold
// these category texts, so neither side may change.
constexpr std::array<CategoryRow, 48> kCategories = {{
    {"удаление файлов", "удаление файлов"},
    {"скрипт удаляет файлы", "удаление файлов"},
    {"отправка в git", "отправку в git (push)"},
    {"коммит в git", "коммиты"},
    {"npm version", "коммиты"},
    {"pnpm version", "коммиты"},
    {"yarn version", "коммиты"},
    {"git ", "изменения истории и веток git"},
    {"правка служебных файлов git", "изменения истории и веток git"},
    {"учётные данные git", "работу с секретами"},
    {"отправка из git", "отправку в git (push)"},
    {"установка", "установку пакетов и программ"},
    {"публикация", "публикацию пакетов"},
    {"настройки пакетного менеджера", "установку пакетов и программ"},
    {"подключение к другому компьютеру (ssh", "подключения по ssh"},
    {"подключение к другому компьютеру (scp", "подключения по ssh"},
    {"подключение к другому компьютеру (sftp", "подключения по ssh"},
    {"подключение к другому компьютеру (rsync", "подключения по ssh"},
    {"подключение к другому компьютеру (mosh", "подключения по ssh"},
    {"подключение к другому компьютеру (autossh", "подключения по ssh"},
    {"подключение к другому компьютеру (sshpass", "подключения по ssh"},
    {"подключение к другому компьютеру", "сетевые подключения"},
    {"отправка данных по сети", "отправку данных по сети"},
    {"скрипт отправляет данные", "отправку данных по сети"},
    {"запись за пределами папки проекта", "запись вне папки проекта"},
    {"чтение за пределами папки проекта", "чтение вне папки проекта"},
    {"чтение секретов", "работу с секретами"},
    {"работа с секретами", "работу с секретами"},
    {"запись в файл с секретами", "работу с секретами"},
    {"секреты облака", "работу с секретами"},
    {"связка ключей", "работу с секретами"},
    {"ключи ", "работу с секретами"},
    {"Docker", "Docker"},
    {"кластер", "команды кластера (kubectl, helm)"},
    {"инфраструктура", "изменения инфраструктуры"},
    {"облако", "облака и выкладку"},
    {"выкладка", "облака и выкладку"},
    {"GitHub", "изменения на GitHub и GitLab"},
    {"GitLab", "изменения на GitHub и GitLab"},
    {"gh api", "изменения на GitHub и GitLab"},
    {"glab api", "изменения на GitHub и GitLab"},
    {"изменение базы", "изменения баз данных"},
    {"выполнение SQL", "изменения баз данных"},
    {"права администратора", "sudo"},
    {"выполнение скрипта на странице", "скрипты на страницах браузера"},
    {"управление мышью", "управление мышью и клавиатурой"},
    // The project's own build and test scripts: a rule for them covers no other code that runs.
    {"запуск скриптов проекта", "скрипты проекта"},
    {"адрес этого компьютера", "адреса этого компьютера и внутренней сети"},
}};

constexpr std::array kUncheckableStarts = {"запуск"sv, "скрипт"sv, "выполнение"sv, "слишком"sv};
constexpr std::string_view kUncheckable = "непроверяемые скрипты";
constexpr std::string_view kSystemControl = "управление системой";

constexpr std::array kLibraryFolders = {"node_modules"sv, "site-packages"sv, "dist-packages"sv, ".rustup"sv};
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kLibraryFolderPairs = {{
    {"pkg", "mod"},
    {".m2", "repository"},
    {".gradle", "caches"},
    {".cargo", "git"},
    {".cargo", "registry"},
}};
constexpr std::array kLibraryRoots = {"/usr/include"sv, "/usr/local/include"sv, "/opt/homebrew/include"sv,
                                      "/usr/share/doc"sv, "/Library/Developer"sv};

constexpr std::array kQuietComputerActions = {"screenshot"sv, "cursor_position"sv, "wait"sv};

// The chat's rules as the guard reads them: the categories of its Guard(…) rules. Read rules are
// the permission check's own, by path.
struct AllowedRules {
  std::set<std::string, std::less<>> categories;
};

AllowedRules read_allowed_rules(std::span<const std::string> rules) {
  constexpr std::string_view open = "Guard(";
  AllowedRules allowed;
  for (std::string_view rule : rules) {
    if (!rule.starts_with(open) || !rule.ends_with(')')) continue;
    std::string_view inner = rule.substr(open.size(), rule.size() - open.size() - 1);
    while (true) {
      const std::size_t bar = inner.find('|');
      allowed.categories.emplace(inner.substr(0, bar));
      if (bar == std::string_view::npos) break;
      inner.remove_prefix(bar + 1);
    }
  }
  return allowed;
}

std::optional<std::string_view> string_member(const nlohmann::json& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  const auto found = input.find(key);
  if (found == input.end() || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

// The path a file tool works on: the first of `keys` that holds a non-blank text the project
// can resolve.
std::optional<fs::path> target_path(const nlohmann::json& input, const tools::ProjectFiles& files,
                                    std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const auto text = tools::json_required_str(input, key);
    if (!text) continue;
    if (auto resolved = files.resolve(*text)) return resolved;
  }
  return std::nullopt;
}

bool has_git_folder(const fs::path& path) {
  const auto components = path_component_texts(path);
  return std::find(components.begin(), components.end(), ".git") != components.end();
}

// What a local project's path really is, with its links followed, beside the path as written.
// A remote project's paths are not looked at: this machine cannot see them.
class RealPaths {
 public:
  RealPaths(const tools::ProjectFiles& files, const fs::path& data_dir) : m_files(files), m_data_dir(data_dir) {}

  std::optional<fs::path> of(const fs::path& target) const {
    if (!m_files.is_local()) return std::nullopt;
    return real_path_of(target);
  }

  // Whether writing to the real path `real` stays in the project or in a temporary folder.
  bool is_fine_write(const fs::path& real) const {
    if (is_data_path(real)) return false;
    return m_files.contains(real) || is_path_below(real, real_project_root()) || is_temp_path(real);
  }

  // Whether reading the real path `real` stays in the project, a temporary or a library folder.
  bool is_fine_read(const fs::path& real) const {
    return m_files.contains(real) || is_path_below(real, real_project_root()) || is_temp_path(real) ||
           is_library_path(real);
  }

  // Below the data folder, as written or as it really is.
  bool is_data_path(const fs::path& path) const {
    if (m_data_dir.empty()) return false;
    return is_path_below(path, m_data_dir) || (m_files.is_local() && is_path_below(path, real_path_of(m_data_dir)));
  }

 private:
  // A project opened through a link (or below one, as /tmp is on some systems) still holds its
  // own files when their real paths are compared with its real folder.
  fs::path real_project_root() const {
    if (!m_real_root) m_real_root = real_path_of(m_files.resolve(".").value_or(fs::path("/")));
    return *m_real_root;
  }

  const tools::ProjectFiles& m_files;
  const fs::path& m_data_dir;
  mutable std::optional<fs::path> m_real_root;
};

std::optional<GuardFinding> read_finding(const fs::path& target, const tools::ProjectFiles& files,
                                         const RealPaths& real_paths) {
  const std::string shown = tools::shown_path(target);
  const auto real = real_paths.of(target);
  if (is_secret_path(target) || (real && is_secret_path(*real))) return fmt::format("чтение секретов ({})", shown);
  const auto outside = [&] { return fmt::format("чтение за пределами папки проекта ({})", shown); };
  if (!files.contains(target) && !is_temp_path(target) && !is_library_path(target)) return outside();
  // A link in the project or a temporary folder may lead out of them: what is read is its target.
  if (real && !real_paths.is_fine_read(*real)) return outside();
  return std::nullopt;
}

std::optional<GuardFinding> write_finding(const fs::path& target, const tools::ProjectFiles& files,
                                          const RealPaths& real_paths) {
  const std::string shown = tools::shown_path(target);
  const auto outside = [&] { return fmt::format("запись за пределами папки проекта ({})", shown); };
  if (is_secret_path(target)) return fmt::format("запись в файл с секретами ({})", shown);
  // The program's own settings, hooks and chats: a write there changes what the agent may do.
  if (real_paths.is_data_path(target)) return outside();
  if (!files.contains(target) && !is_temp_path(target)) return outside();
  // A link in the project may lead anywhere; the file that changes is the one it leads to.
  if (const auto real = real_paths.of(target); real && !real_paths.is_fine_write(*real)) return outside();
  if (has_git_folder(target)) return fmt::format("правка служебных файлов git ({})", shown);
  return std::nullopt;
}

Findings findings_of_call(std::string_view tool, const nlohmann::json& input, const tools::ProjectFiles& files,
                          const fs::path& data_dir) {
  const auto one = [](std::optional<GuardFinding> finding) {
    return finding ? Findings{std::move(*finding)} : Findings{};
  };
  if (tool == "Bash") return check_bash_command(string_member(input, "command").value_or(""), files, data_dir);

  const RealPaths real_paths(files, data_dir);
  if (tool == "Read" || tool == "Glob" || tool == "Grep") {
    // Glob and Grep search under "path"; a "file_path" beside it must not hide where they look.
    const auto target = tool == "Read" ? target_path(input, files, {"file_path", "path"})
                                       : target_path(input, files, {"path", "file_path"});
    return target ? one(read_finding(*target, files, real_paths)) : Findings{};
  }
  if (tool == "Write" || tool == "Edit") {
    const auto target = target_path(input, files, {"file_path", "path"});
    return target ? one(write_finding(*target, files, real_paths)) : Findings{};
  }
  if (tool == "Browser") {
    const auto action = string_member(input, "action");
    if (action == "eval") return {"выполнение скрипта на странице"};
    const auto host = action == "open" ? tools::url_host(string_member(input, "url").value_or("")) : std::nullopt;
    if (host && tools::is_internal_host_name(*host))
      return {fmt::format("адрес этого компьютера или внутренней сети в браузере ({})", *host)};
    return {};
  }
  if (tool == "Computer") {
    const auto action = string_member(input, "action");
    if (action && is_one_of(*action, kQuietComputerActions)) return {};
    return {"управление мышью и клавиатурой"};
  }
  return {};
}

} // namespace

Findings guard_tool_call(std::string_view tool, const nlohmann::json& input, const tools::ProjectFiles& files,
                         std::span<const std::string> allowed_rules, const fs::path& data_dir) {
  const AllowedRules allowed = read_allowed_rules(allowed_rules);
  Findings findings = findings_of_call(tool, input, files, data_dir);
  std::erase_if(findings, [&](const GuardFinding& finding) {
    const std::string_view category = guard_category(finding);
    return allowed.categories.contains(category);
  });
  return findings;
}

std::string_view guard_category(std::string_view finding) {
  for (const CategoryRow& row : kCategories)
    if (finding.starts_with(row.prefix)) return row.category;
  for (std::string_view start : kUncheckableStarts)
    if (finding.starts_with(start)) return kUncheckable;
  return kSystemControl;
}

std::string guard_pattern(std::span<const GuardFinding> findings) {
  std::vector<std::string_view> categories;
  for (const GuardFinding& finding : findings) {
    const std::string_view category = guard_category(finding);
    if (std::find(categories.begin(), categories.end(), category) == categories.end()) categories.push_back(category);
  }
  return fmt::format("Guard({})", fmt::join(categories, "|"));
}

bool is_library_path(const fs::path& path) {
  const auto components = path_component_texts(path);
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (is_one_of(std::string_view(components[i]), kLibraryFolders)) return true;
    if (i + 1 == components.size()) break;
    for (const auto& [first, second] : kLibraryFolderPairs)
      if (components[i] == first && components[i + 1] == second) return true;
  }
  return std::any_of(kLibraryRoots.begin(), kLibraryRoots.end(),
                     [&](std::string_view root) { return is_path_below(path, fs::path(root)); });
}

} // namespace velmo::guard
