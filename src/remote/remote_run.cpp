// The clients' argument lists and the runs over rt::run_collect.
#include "remote/remote_run.hpp"

#include "common/utf8.hpp"
#include "runtime/task.hpp"

#include <fmt/format.h>

#include <cstring>

namespace velmo {
namespace {

// ssh expands "%" tokens in ControlPath: "%%" keeps a "%" of the folder's own path.
std::string escape_ssh_tokens(std::string_view path) {
  // "/home/a%b" becomes "/home/a%%b", which ssh reads back as "/home/a%b".
  std::string escaped;
  for (char c : path) {
    if (c == '%') escaped += '%';
    escaped += c;
  }
  return escaped;
}

std::vector<std::string> ssh_arguments(const Ssh& ssh, const RemoteTarget& target, std::string_view command_line,
                                       RemoteCommandMode mode) {
  // The order matters to ssh: options come first, then the host, and whatever follows the host is
  // the remote command.
  std::vector<std::string> argv{ssh.ssh_program};
  auto option = [&](std::string value) {
    argv.emplace_back("-o");
    argv.push_back(std::move(value));
  };
  // Without BatchMode ssh could stop to ask for a password or passphrase, and a run with nobody at
  // a terminal would hang on the question.
  if (!mode.interactive) option("BatchMode=yes");
  option("ConnectTimeout=10");
  // With the count of 3 below, a connection that has gone silent is dropped after about 3 x 15 =
  // 45 seconds. This also bounds runs that have no time limit of their own.
  option("ServerAliveInterval=15");
  option("ServerAliveCountMax=3");
  // A host seen for the first time is added to the known hosts without a question, while a changed
  // key is still refused. classify_ssh has a message for that refusal.
  option("StrictHostKeyChecking=accept-new");
  option("LogLevel=ERROR");
  // Runs to the same host share one connection, which stays open for 120 seconds after its last
  // use. "%C" is added after the escaping, because ssh has to expand it into a hash that differs
  // by host, port and user.
  if (ssh.control_dir) {
    option("ControlMaster=auto");
    option("ControlPersist=120");
    option("ControlPath=" + escape_ssh_tokens(ssh.control_dir->string()) + "/%C");
  }
  if (target.port) {
    argv.emplace_back("-p");
    argv.push_back(std::to_string(*target.port));
  }
  if (target.user) {
    argv.emplace_back("-l");
    argv.push_back(*target.user);
  }
  // The doubled "t" forces a terminal even when the local standard input is not one.
  argv.emplace_back(mode.tty ? "-tt" : "-T");
  argv.push_back(target.name);
  // The login shell on the host reads the line once; the quoting hands it to sh unchanged.
  argv.push_back("sh -c " + shell_quote(command_line));
  return argv;
}

// No shell stands between docker and sh, so the command line goes as one argument without quoting,
// unlike in ssh_arguments. "-i" keeps standard input open, which a run with input depends on.
std::vector<std::string> docker_arguments(const Ssh& ssh, const RemoteTarget& target, std::string_view command_line,
                                          RemoteCommandMode mode) {
  std::vector<std::string> argv{ssh.docker_program, "exec", "-i"};
  if (mode.tty) argv.emplace_back("-t");
  if (target.user) {
    argv.emplace_back("-u");
    argv.push_back(*target.user);
  }
  argv.push_back(target.name);
  argv.insert(argv.end(), {"sh", "-c", std::string(command_line)});
  return argv;
}

// "--exec" starts sh directly instead of through the distribution's default shell, so the command
// line needs no quoting here either. There is no terminal flag to set, so this takes no mode.
std::vector<std::string> wsl_arguments(const Ssh& ssh, const RemoteTarget& target, std::string_view command_line) {
  std::vector<std::string> argv{ssh.wsl_program, "-d", target.name};
  if (target.user) {
    argv.emplace_back("-u");
    argv.push_back(*target.user);
  }
  argv.insert(argv.end(), {"--exec", "sh", "-c", std::string(command_line)});
  return argv;
}

// `error` is a system error number, as strerror expects.
std::string exec_start_message(RemoteKind kind, int error) {
  const char* reason = std::strerror(error);
  switch (kind) {
    case RemoteKind::ssh: return fmt::format("не запустился ssh: {} — нужен OpenSSH (на Windows 10 и 11 он встроен)", reason);
    case RemoteKind::docker:
      return fmt::format("не запустился docker: {} — нужен Docker Desktop, OrbStack или другой Docker", reason);
    case RemoteKind::wsl:
      return fmt::format("не запустился wsl.exe: {} — нужна Windows 10 или 11 с WSL (wsl --install)", reason);
  }
  return {};
}

std::string time_limit_message(const RemoteTarget& target, std::chrono::milliseconds limit) {
  const std::string name = remote_target_text(target);
  // The cast drops fractions: 25000 ms reads as 25, and 2500 ms as 2.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  switch (target.kind) {
    case RemoteKind::ssh: return fmt::format("сервер {} не ответил за {} с", name, seconds);
    case RemoteKind::docker:
      return fmt::format(
          "контейнер {} не ответил за {} с — если Docker завис, перезапустите Docker Desktop (или OrbStack)", name,
          seconds);
    case RemoteKind::wsl:
      return fmt::format("WSL {} не ответил за {} с — проверьте дистрибутив командой wsl -l -v", name, seconds);
  }
  return {};
}

// What both runners do with a run that ended: the output cap, the client's exit, wsl's output,
// and the client's failures as messages.
Result<RemoteOutput> finish_remote_run(const RemoteTarget& target, rt::Collected run) {
  // Checked before the exit is looked at, since a cut output must not be returned whatever the
  // status says.
  if (run.out_truncated) return fail("с сервера пришло больше 256 МБ — столько за раз не прочитать");
  RemoteOutput output{
      .out = std::move(run.out),
      .err = utf8_lossy(run.err),
      .code = run.status.kind == rt::ExitKind::exited ? run.status.code : -1,
  };
  // This has to come before the failure is classified: wsl's own message may be in standard
  // output, and classify_remote_error is given only `output.err`.
  fix_wsl_output(target.kind, output);
  if (is_remote_transport_failure(target.kind, output)) return fail(classify_remote_error(target, output.err));
  return output;
}

rt::CollectOptions remote_collect_options() {
  // A run over the cap is ended at once instead of being read on, as its result is refused anyway.
  return {.output_cap = remote_output_cap, .over_cap = rt::OverCap::end_run};
}

}  // namespace

rt::ProcessOptions build_remote_command(const Ssh& ssh, const RemoteTarget& target, std::string_view command_line,
                                        RemoteCommandMode mode) {
  rt::ProcessOptions options;
  switch (target.kind) {
    case RemoteKind::ssh: options.argv = ssh_arguments(ssh, target, command_line, mode); break;
    case RemoteKind::docker: options.argv = docker_arguments(ssh, target, command_line, mode); break;
    case RemoteKind::wsl: options.argv = wsl_arguments(ssh, target, command_line); break;
  }
  // The client may start helpers of its own, and a group lets them be ended together with it.
  options.new_process_group = true;
  return options;
}

rt::ProcessOptions remote_std_command(const Ssh& ssh, const RemoteTarget& target, std::string_view command_line) {
  // The default mode applies: no terminal, and BatchMode for ssh.
  rt::ProcessOptions options = build_remote_command(ssh, target, command_line);
  options.stdin_mode = rt::Stdio::null;
  options.stdout_mode = rt::Stdio::pipe;
  options.stderr_mode = rt::Stdio::pipe;
  return options;
}

rt::ProcessOptions remote_async_command(const Ssh& ssh, const RemoteTarget& target, std::string_view command_line) {
  return remote_std_command(ssh, target, command_line);
}

// There is no stop token either, so the calling thread is held until the client ends by itself.
Result<RemoteOutput> run_remote_blocking(const RemoteTarget& target, std::string_view command_line) {
  std::optional<Ssh> ssh = remote_programs();
  if (!ssh) return fail("подключение к серверам не готово");
  auto run = rt::try_run_collect(remote_std_command(*ssh, target, command_line), {}, remote_collect_options());
  // A client that could not start is told apart from other errors by `start`, which carries the
  // system's error number.
  if (!run && run.error().start) {
    return fail(fmt::format("не запустился {}: {}", remote_program_word(target.kind),
                            std::strerror(run.error().start->error)));
  }
  if (!run) return fail(std::move(run.error().message));
  return finish_remote_run(target, std::move(*run));
}

Result<RemoteOutput> remote_exec(std::optional<std::string> input, std::chrono::milliseconds limit, const Ssh& ssh,
                                 const RemoteTarget& target, std::string_view command_line, std::stop_token stop) {
  rt::CollectOptions collect = remote_collect_options();
  collect.time_limit = limit;
  collect.input = std::move(input);
  auto run = rt::try_run_collect(remote_async_command(ssh, target, command_line), std::move(stop), std::move(collect));
  if (!run && run.error().start) return fail(exec_start_message(target.kind, run.error().start->error));
  if (!run) return fail(std::move(run.error().message));
  // Both ends must be caught before finish_remote_run, which turns every end other than a normal
  // exit into -1. From there a timeout would pass as an ordinary result for ssh and as a client
  // failure for wsl.
  if (run->status.kind == rt::ExitKind::timeout) return fail(time_limit_message(target, limit));
  if (run->status.kind == rt::ExitKind::cancelled) return fail(rt::Cancelled().what());
  return finish_remote_run(target, std::move(*run));
}

}  // namespace velmo
