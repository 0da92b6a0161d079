// The host lists: the user's ssh configuration read as text, and the wsl and docker clients'
// own lists, each run once with a short limit.
#include "remote/remote_hosts.hpp"

#include "common/ascii.hpp"
#include "common/lines.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "remote/remote_output.hpp"
#include "runtime/process.hpp"
#include "storage/stored_file.hpp"

#include <algorithm>
#include <cstdlib>

namespace velmo {
namespace {

bool is_config_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// A "Host *" block or a negated "!name" sets options for other hosts and is no host one can
// connect to.
bool is_host_pattern(std::string_view name) { return name.find_first_of("*?!") != std::string_view::npos; }

// Adds the white-space separated names of `rest` that are no pattern and not yet listed.
void add_host_names(std::string_view rest, std::vector<std::string>& hosts) {
  std::size_t at = 0;
  while (at < rest.size()) {
    while (at < rest.size() && is_config_blank(rest[at])) ++at;
    // One "Host" line may hold several names: "web  db*  mail" gives "web" and "mail". Blanks at
    // the end of the line leave an empty name here, which the check below drops.
    std::size_t end = at;
    while (end < rest.size() && !is_config_blank(rest[end])) ++end;
    std::string_view name = rest.substr(at, end - at);
    at = end;
    if (name.empty() || is_host_pattern(name)) continue;
    if (std::find(hosts.begin(), hosts.end(), name) == hosts.end()) hosts.emplace_back(name);
  }
}

// The client's standard output when it ended in time with status 0.
std::optional<std::string> list_output(std::vector<std::string> argv) {
  // Standard error goes to the null device, so a client's complaint is lost and only its status
  // tells success from failure.
  auto run = rt::run_collect({.argv = std::move(argv),
                              .stdin_mode = rt::Stdio::null,
                              .stdout_mode = rt::Stdio::pipe,
                              .stderr_mode = rt::Stdio::null},
                             {}, {.time_limit = remote_list_limit});
  if (!run || !run->status.success()) return std::nullopt;
  return std::move(run->out);
}

// Removes zero characters at both ends only; those inside a name stay.
std::string_view trim_nuls(std::string_view text) {
  while (!text.empty() && text.front() == '\0') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return text;
}

}  // namespace

std::vector<std::string> ssh_config_hosts(std::string_view config) {
  std::vector<std::string> hosts;
  for (std::string_view line : split_lines(config, CarriageReturn::drop)) {
    line = trim_unicode(line);
    // The keyword ends at the first blank or "=", so "Host web" and "Host=web" both give "Host".
    // The whole keyword is compared, which keeps "HostName" lines out of the list.
    std::size_t separator = 0;
    while (separator < line.size() && !is_config_blank(line[separator]) && line[separator] != '=') ++separator;
    // A line without a separator has no names. Leaving here also keeps `separator + 1` below
    // within the line.
    if (separator == line.size() || ascii_lower(line.substr(0, separator)) != "host") continue;
    add_host_names(line.substr(separator + 1), hosts);
  }
  return hosts;
}

std::optional<std::filesystem::path> ssh_hosts_home() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset, so an empty HOME still lets USERPROFILE
    // answer.
    if (value && *value) return std::filesystem::path(value);
  }
  return std::nullopt;
}

std::vector<std::string> ssh_hosts(const std::optional<std::filesystem::path>& home) {
  if (!home) return {};
  auto config = read_stored_file(*home / ".ssh" / "config", kStateFileMaxBytes);
  // Two things can be missing here: the read itself may have failed, or it may have given no text.
  // Both end in an empty list.
  if (!config || !*config) return {};
  return ssh_config_hosts(**config);
}

std::vector<std::string> wsl_distros(const Ssh& ssh) {
  auto out = list_output({ssh.wsl_program, "-l", "-q"});
  if (!out) return {};
  std::vector<std::string> distros;
  std::string text = decode_wsl_output(*out);
  for (std::string_view line : split_lines(text, CarriageReturn::drop)) {
    line = trim_nuls(trim_unicode(line));
    // The test is on the prefix, so "docker-desktop-data" is left out together with
    // "docker-desktop".
    if (line.empty() || line.starts_with("docker-desktop")) continue;
    distros.emplace_back(line);
  }
  return distros;
}

std::vector<std::string> docker_containers(const Ssh& ssh) {
  auto out = list_output({ssh.docker_program, "ps", "--format", "{{.Names}}"});
  if (!out) return {};
  std::vector<std::string> names;
  std::string text = utf8_lossy(*out);
  for (std::string_view line : split_lines(text, CarriageReturn::drop)) {
    // Blank lines, such as the one after the last line feed, would otherwise become empty names.
    line = trim_unicode(line);
    if (!line.empty()) names.emplace_back(line);
  }
  return names;
}

}  // namespace velmo
