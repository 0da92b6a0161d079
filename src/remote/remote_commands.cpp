// remote_check probes a folder the user typed before it becomes a chat's folder; the three lists
// suggest targets and never fail. Each runs the clients of the shared `Ssh` state.
#include "remote/remote_commands.hpp"

#include "common/unicode.hpp"
#include "desktop/app_handle.hpp"
#include "remote/remote_hosts.hpp"
#include "remote/remote_probe.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>

namespace velmo {
namespace {

struct RemoteCheckArgs {
  std::optional<std::string> kind;
  std::string target;
  std::string path;
};
VELMO_ARGS(RemoteCheckArgs, kind, target, path)

// A copy of the shared state with the Docker client looked for, as the remote runner has it.
Ssh client_programs(const CommandCall& call) {
  Ssh ssh = call.state<Ssh>();
  if (ssh.docker_program == bare_docker_program) ssh.docker_program = docker_program();
  return ssh;
}

Result<RemoteTarget> parse_target(const std::optional<std::string>& kind, const std::string& text) {
  std::optional<RemoteTarget> target;
  std::string_view message;
  if (kind == "wsl") {
    target = parse_wsl_target(text);
    message = "«{}» — не имя дистрибутива: пишите как в wsl -l — Ubuntu или user@Ubuntu";
  } else if (kind == "docker") {
    target = parse_docker_target(text);
    message = "«{}» — не имя контейнера: пишите как в docker ps — web или user@web";
  } else {
    target = parse_ssh_target(text);
    message = "«{}» — не адрес сервера: пишите как в ssh — host, user@host или user@host:2222";
  }
  if (!target) return fail(fmt::format(fmt::runtime(message), text));
  return *target;
}

Result<nlohmann::json> remote_check(const Ssh& ssh, const RemoteCheckArgs& args) {
  RemoteTarget target = TRY(parse_target(args.kind, args.target));
  std::string_view trimmed = trim_unicode(args.path);
  std::string path(trimmed.empty() ? std::string_view("~") : trimmed);
  RemoteCheck check = TRY(probe_remote_place(ssh, target, path));
  return nlohmann::json{{"url", format_remote_path(target, check.path)}, {"probe", check}};
}

}  // namespace

CommandList remote_commands() {
  return {
      long_async_command<RemoteCheckArgs>("remote_check", [](const CommandCall& call, RemoteCheckArgs args) {
        return remote_check(client_programs(call), args);
      }),
      async_command("ssh_hosts", [](const CommandCall&) { return ssh_hosts(ssh_hosts_home()); }),
      long_async_command("wsl_distros", [](const CommandCall& call) { return wsl_distros(call.state<Ssh>()); }),
      long_async_command("docker_containers",
                         [](const CommandCall& call) { return docker_containers(client_programs(call)); }),
  };
}

}  // namespace velmo
