// The probe of a remote folder: one short script that enters the folder and reports where it
// landed, the home folder, the system and the tools the agent leans on.
#include "remote/remote_probe.hpp"

#include "common/lines.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "remote/remote_output.hpp"
#include "remote/remote_run.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <vector>

namespace velmo {
namespace {

constexpr std::chrono::seconds probe_limit{25};

// A relative folder that begins with "-" is given as "./-…": cd would read it as an option ("-P"
// alone goes home, "-" to the previous folder) and the probe would report another folder.
std::string probe_script(std::string_view path) {
  std::string folder = path.starts_with('-') ? "./" + std::string(path) : std::string(path);
  return fmt::format(
      "cd {} 2>/dev/null || {{ echo __NODIR; exit 0; }}; pwd; printf '%s\\n' \"$HOME\"; "
      "uname -sr 2>/dev/null || echo unknown; command -v git >/dev/null 2>&1 && echo git || echo -; "
      "command -v rg >/dev/null 2>&1 && echo rg || echo -",
      quote_remote_dir(folder));
}

std::vector<std::string> trimmed_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : split_lines(text, CarriageReturn::drop)) lines.emplace_back(trim_unicode(line));
  return lines;
}

}  // namespace

void to_json(nlohmann::json& out, const RemoteCheck& check) {
  out = nlohmann::json{
      {"path", check.path}, {"home", check.home}, {"system", check.system}, {"git", check.git}, {"rg", check.rg}};
}

Result<RemoteCheck> probe_remote_place(const Ssh& ssh, const RemoteTarget& target, std::string_view path,
                                       std::stop_token stop) {
  auto run = remote_exec(std::nullopt, probe_limit, ssh, target, probe_script(path), std::move(stop));
  if (!run) return fail(std::move(run).error());
  std::vector<std::string> lines = trimmed_lines(utf8_lossy(run->out));
  std::string_view kind = remote_kind_word(target.kind);
  std::string target_text = remote_target_text(target);
  if (!lines.empty() && lines[0] == "__NODIR") return fail(fmt::format("{} {}: нет папки {}", kind, target_text, path));
  if (lines.size() < 5) {
    std::string came = clip_text(utf8_lossy(run->out) + run->err, 200);
    return fail(fmt::format("{} {} ответил непонятно: {}", kind, target_text, came));
  }
  return RemoteCheck{
      .path = normalize_remote_path(lines[0]),
      .home = normalize_remote_path(lines[1]),
      .system = lines[2],
      .git = lines[3] == "git",
      .rg = lines[4] == "rg",
  };
}

}  // namespace velmo
