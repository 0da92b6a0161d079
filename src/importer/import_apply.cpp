// The apply step of the import: each picked id acts on the first candidate of a fresh scan; the
// servers are gathered and added to "mcp.json" at the end, in one change of the file under its
// lock, so that a switch or removal of a server at the same moment is never undone.
#include "importer/import_apply.hpp"

#include "common/result.hpp"
#include "common/unicode.hpp"
#include "extensions/copy_dir.hpp"
#include "extensions/extension_files.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_user_file.hpp"
#include "memory/memory.hpp"
#include "storage/storage.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <set>
#include <system_error>

namespace velmo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxSkillFiles = 2000;
constexpr std::uintmax_t kMaxSkillBytes = 52428800;
constexpr std::string_view kSkillTooBig = "навык слишком большой (больше 2000 файлов или 50 МБ)";
constexpr std::string_view kAlreadyThere = "уже есть";

// A server picked for the step that follows all the ids.
struct PickedServer {
  std::string name;
  std::string label;
  const nlohmann::json* entry;
};

std::string with_reason(std::string_view label, std::string_view reason) { return fmt::format("{} — {}", label, reason); }

class Applier {
 public:
  Applier(const fs::path& data_dir, Memory& memory) : m_data_dir(data_dir), m_memory(memory) {}

  void apply(const ImportCandidate& candidate) {
    const ImportItem& item = candidate.item;
    const std::string label = import_item_label(item);
    if (item.problem) {
      m_result.errors.push_back(with_reason(label, *item.problem));
      return;
    }
    std::visit([&](const auto& payload) { carry(item, label, payload); }, candidate.payload);
  }

  void not_found(std::string_view id) { m_result.errors.push_back(fmt::format("не найдено: {}", id)); }

  ImportResult finish() {
    if (!m_servers.empty()) add_servers();
    return std::move(m_result);
  }

 private:
  void carry(const ImportItem& item, const std::string& label, const ImportSkillPayload& payload) {
    const fs::path target = m_data_dir / kSkillsFolder / item.name;
    if (something_at(target)) {
      m_result.skipped.push_back(with_reason(label, kAlreadyThere));
      return;
    }
    const CopyDirOptions options{.keep_git = true, .max_files = kMaxSkillFiles, .max_bytes = kMaxSkillBytes};
    auto copied = copy_dir_all(payload.folder, target, options);
    if (!copied) {
      std::error_code ignored;
      fs::remove_all(target, ignored);
      m_result.errors.push_back(with_reason(label, copied.error().too_big ? kSkillTooBig : copied.error().text));
      return;
    }
    m_result.imported.push_back(label);
  }

  void carry(const ImportItem& item, const std::string& label, const ImportFilePayload& payload) {
    const fs::path folder = m_data_dir / (item.kind == "command" ? kCommandsFolder : kAgentsFolder);
    const fs::path target = folder / (item.name + ".md");
    if (something_at(target)) {
      m_result.skipped.push_back(with_reason(label, kAlreadyThere));
      return;
    }
    std::error_code error;
    fs::create_directories(folder, error);
    // Never over a file that appeared since the check: the copy fails on an existing target.
    if (!error) fs::copy_file(payload.file, target, fs::copy_options::none, error);
    if (error) {
      m_result.errors.push_back(with_reason(label, io_error_text(error)));
      return;
    }
    m_result.imported.push_back(label);
  }

  // Each text reads the about-me file afresh, so that a text an earlier item appended is seen.
  void carry(const ImportItem& item, const std::string& label, const ImportInstructionsPayload& payload) {
    auto about = read_about_file(m_memory);
    if (!about) {
      m_result.errors.push_back(with_reason(label, about.error()));
      return;
    }
    if (about->find(payload.text) != std::string::npos) {
      m_result.skipped.push_back(with_reason(label, "уже в «О себе»"));
      return;
    }
    const std::string text = fmt::format("{}\n\n## Из {} ({})\n\n{}", trim_unicode_end(*about), item.agent,
                                         item.source, payload.text);
    if (auto saved = save_about_file(m_memory, trim_unicode_start(text)); !saved) {
      m_result.errors.push_back(with_reason(label, saved.error()));
      return;
    }
    m_result.imported.push_back(label);
  }

  void carry(const ImportItem& item, const std::string& label, const ImportServerPayload& payload) {
    m_servers.push_back({item.name, label, &payload.entry});
  }

  // One change of "mcp.json": every picked server whose name the file lacks, or none at all.
  void add_servers() {
    std::set<std::string> added;
    Status changed = update_user_mcp_file(m_data_dir, [&](McpServerMap& servers) -> Result<McpFileChange> {
      added.clear();
      for (const PickedServer& server : m_servers) {
        if (servers.contains(server.name)) continue;
        auto config = parse_mcp_server(server.name, *server.entry);
        if (!config) return fail(std::move(config).error());
        servers.emplace(server.name, std::move(*config));
        added.insert(server.name);
      }
      // A file that gains nothing is left as it is.
      return added.empty() ? McpFileChange::keep : McpFileChange::write;
    });
    if (!changed) {
      m_result.errors.push_back(fmt::format("MCP-серверы — {}", changed.error()));
      return;
    }
    std::set<std::string> reported;
    for (const PickedServer& server : m_servers) {
      if (!added.contains(server.name)) {
        m_result.skipped.push_back(with_reason(server.label, kAlreadyThere));
      } else if (reported.insert(server.name).second) {
        m_result.imported.push_back(server.label);
      } else {
        m_result.skipped.push_back(with_reason(server.label, "одноимённый сервер уже перенесён"));
      }
    }
  }

  const fs::path& m_data_dir;
  Memory& m_memory;
  std::vector<PickedServer> m_servers;
  ImportResult m_result;
};

}  // namespace

void to_json(nlohmann::json& out, const ImportResult& result) {
  out = {{"imported", result.imported}, {"skipped", result.skipped}, {"errors", result.errors}};
}

ImportResult apply_import(const ImportContext& context, std::span<const std::string> ids, const fs::path& data_dir,
                          Memory& memory) {
  const std::vector<ImportCandidate> candidates = collect_import_items(context);
  Applier applier(data_dir, memory);
  for (const std::string& id : ids) {
    auto first = std::ranges::find_if(candidates, [&](const ImportCandidate& c) { return c.item.id == id; });
    if (first == candidates.end()) {
      applier.not_found(id);
      continue;
    }
    applier.apply(*first);
  }
  return applier.finish();
}

}  // namespace velmo
