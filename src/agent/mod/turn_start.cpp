// The turn start and finish of agent turns.
#include "agent/mod/turn_start.hpp"

#include "agent/browser/browser.hpp"
#include "agent/mod/agent.hpp"
#include "agent/mod/agent_run.hpp"
#include "agent/mod/computer_tool.hpp"
#include "agent/mod/instruction_files.hpp"
#include "agent/mod/mcp_tool_cell.hpp"
#include "agent/mod/turn_hooks.hpp"
#include "agent/mod/turn_host.hpp"
#include "agent/mod/turn_loop.hpp"
#include "agent/tools/file_stamps.hpp"
#include "agent/tools/project_files.hpp"
#include "agent/tools/remote_context.hpp"
#include "agent/tools/remote_project_files.hpp"
#include "agent/tools/tool_paths.hpp"
#include "common/unicode.hpp"
#include "datadir/data_dir.hpp"
#include "desktop/app_handle.hpp"
#include "extensions/skills.hpp"
#include "extensions/subagents.hpp"
#include "llm/model_request.hpp"
#include "llm/provider_http.hpp"
#include "localchats/attachments.hpp"
#include "localchats/local_chats.hpp"
#include "mcp/mcp_manager.hpp"
#include "memory/memory.hpp"
#include "memory/memory_context.hpp"
#include "model_chat/resolve_provider.hpp"
#include "remote/remote_probe.hpp"
#include "remote/remote_target.hpp"
#include "remote/ssh.hpp"
#include "settings/settings.hpp"
#include "shell/power.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <system_error>

namespace velmo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBusy = "в этом чате уже идёт ответ — дождитесь его или остановите";
constexpr const char* kStopped = "ответ остановлен";
constexpr std::string_view kRemoteUnavailable = "Проект на сервере недоступен: {}";

// Where the turn works: the folder its tools start from, the files they reach, and for a project
// on a remote target the place and what its probe found.
struct TurnProject {
  fs::path folder;
  std::shared_ptr<tools::ProjectFiles> files;
  std::shared_ptr<const tools::RemoteContext> remote;
};

// A remote folder is probed first, with the program's client settings: its absolute path and the
// home folder come from there. The turn's own folder on this machine is then the home folder.
// A stored folder that names a remote target but does not parse is refused, not run here.
Result<TurnProject> remote_turn_project(const desktop::AppHandle& app, const std::string& cwd, std::stop_token stop) {
  std::optional<RemotePlace> place = parse_remote_path(cwd);
  if (!place) return fail(fmt::format(kRemoteUnavailable, fmt::format("не адрес папки на сервере: {}", cwd)));
  const Ssh* shared = app.try_state<Ssh>();
  Ssh ssh = shared ? *shared : Ssh{};
  Result<RemoteCheck> check = probe_remote_place(ssh, place->target, place->path, stop);
  if (!check) return fail(fmt::format(kRemoteUnavailable, check.error()));
  place->path = check->path;
  auto files = std::make_shared<tools::RemoteProjectFiles>(ssh, *place, *check);
  auto remote = std::make_shared<const tools::RemoteContext>(
      tools::RemoteContext{.place = {.place = std::move(*place), .ssh = std::move(ssh)}, .check = std::move(*check)});
  return TurnProject{tools::home_dir(), std::move(files), std::move(remote)};
}

// The chat's stored folder when it is one on this computer, else the home folder; a remote one
// as remote_turn_project finds it.
Result<TurnProject> turn_project(const desktop::AppHandle& app, const std::optional<std::string>& cwd,
                                 std::stop_token stop) {
  if (cwd && is_remote_project_path(*cwd)) return remote_turn_project(app, *cwd, std::move(stop));
  fs::path folder = tools::home_dir();
  std::error_code error;
  if (cwd && fs::path(*cwd).is_absolute() && fs::is_directory(*cwd, error)) folder = *cwd;
  return TurnProject{folder, std::make_shared<tools::LocalProjectFiles>(folder), nullptr};
}

// The model the preferences give subagents: "provider:model", unless it is the turn's own; a
// text without both halves or a provider that does not resolve gives none, without a message.
std::optional<SubagentModel> subagent_model_of(const desktop::AppHandle& app, const std::string& preference,
                                               const std::string& turn_model_key) {
  if (preference.empty() || preference == turn_model_key) return std::nullopt;
  const std::size_t colon = preference.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string_view provider_id = trim_unicode(std::string_view(preference).substr(0, colon));
  const std::string_view model = trim_unicode(std::string_view(preference).substr(colon + 1));
  if (provider_id.empty() || model.empty()) return std::nullopt;
  Result<ResolvedProvider> provider = resolve_provider(app, provider_id);
  if (!provider) return std::nullopt;
  return SubagentModel{std::move(*provider), std::string(model), provider_id == velmo_provider_id};
}

// The steps after the turn task, however it ended: the finish, then the command's work let go.
struct TurnFinisher {
  desktop::AppHandle app;
  std::shared_ptr<AgentRun> run;
  std::shared_ptr<UiTurnHost> host;
  std::shared_ptr<std::stop_callback<std::function<void()>>> forward_stop;
  std::shared_ptr<void> work;

  void operator()(rt::Outcome<void> outcome) {
    forward_stop.reset();
    finish_run(app, outcome, *run, *host);
    work.reset();
  }
};

// Spawns the turn task and has it finished as it ends; nothing waits for it. The run's stop
// reaches the task's own stop, so that a stopped turn ends cancelled; a run stopped before this
// point ends at once without a request.
void spawn_turn(const desktop::AppHandle& app, TurnContext context, const std::shared_ptr<AgentRun>& run,
                const std::shared_ptr<UiTurnHost>& host, std::shared_ptr<void> work) {
  rt::Task<void> task =
      run->stop.stop_requested()
          ? rt::finished_task(rt::Outcome<void>::from_problem(rt::OutcomeKind::cancelled, rt::Cancelled().what()))
          : rt::spawn_long("agent-turn", [context = std::move(context), run, host,
                                          timings = app.state_or_default<ModelRequestTimings>()](
                                             std::stop_token stop) mutable -> Status {
              return turn_task(context, *host, *run, timings, std::move(stop));
            });
  auto forward_stop = std::make_shared<std::stop_callback<std::function<void()>>>(
      run->stop.get_token(), std::function<void()>([task]() mutable { task.request_stop(); }));
  task.on_done(TurnFinisher{app, run, host, std::move(forward_stop), std::move(work)});
}

}  // namespace

Result<TurnContext> prepare_turn(const desktop::AppHandle& app, const std::string& chat_id, const std::string& msg_id,
                                 const std::string& provider_id, std::string_view model_text,
                                 const StartOptions& options, std::stop_token stop) {
  const std::string model(trim_unicode(model_text));
  if (model.empty()) return fail("не выбрана модель");
  Agent& agent = app.state<Agent>();
  if (agent.running_message_id(chat_id)) return fail(kBusy);
  LocalChats& chats = app.state<LocalChats>();
  const LocalChat chat = TRY(get_local_chat(chats, chat_id));
  ResolvedProvider provider = TRY(resolve_provider(app, provider_id));
  TurnProject project = TRY(turn_project(app, chat.meta.cwd, stop));
  const fs::path folder = project.folder;

  TurnContext context;
  context.chat_id = chat_id;
  context.msg_id = msg_id;
  context.model = model;
  context.provider = std::move(provider);
  context.http = app.shared_state<ProviderHttp>();
  context.provider_is_service = provider_id == velmo_provider_id;
  context.reasoning = options.reasoning;
  context.web_search = options.webSearch;
  context.vision = options.vision;
  context.context_window = options.context_window();
  context.start_mode = parse_permission_mode(options.mode ? *options.mode : chat.meta.mode.value_or("default"));

  Settings& settings = app.state<Settings>();
  context.subagent_model = subagent_model_of(app, settings_load(settings).subagentModel, provider_id + ":" + model);
  context.history = history_to_messages(chat.messages, msg_id);
  const std::optional<std::string> memory_text = memory_context(app.state<Memory>(), settings_load(settings).memory);
  std::vector<std::string> notes;
  context.instructions = project.remote ? remote_project_instructions(*project.files, stop)
                                        : local_project_instructions(project.files->resolve(".").value_or(folder),
                                                                     tools::home_dir(), &notes);
  context.system = turn_system_text(memory_text, options.system, context.instructions);
  context.compact = options.compact;

  context.project_folder = folder;
  context.project_files = std::move(project.files);
  context.remote = std::move(project.remote);
  context.allow_rules = chat.meta.allow;
  context.attachments_dir = chats.attachments_dir;
  // The screen is offered only to a model that sees pictures, and only when the user switched it on.
  if (context.vision && settings_load(settings).computerUse)
    context.computer = std::make_shared<ComputerUseState>(platform::make_x11_computer_control());
  context.data_dir = app.state<VelmoHome>().data_dir;
  // Read once per turn from the chat's own folder text: changes on disk count from the next turn. A
  // remote project has no folder here to read them from.
  const std::optional<std::string> local_cwd = context.remote ? std::nullopt : chat.meta.cwd;
  context.skills = list_skills(context.data_dir, local_cwd, &notes);
  context.subagents = list_subagents(context.data_dir, local_cwd, &notes);
  // A project's own hooks count only in its folder on this machine.
  const bool in_project = chat.meta.cwd && folder == fs::path(*chat.meta.cwd);
  context.hooks =
      make_turn_hooks(load_turn_hooks(context.data_dir, in_project ? std::optional(folder) : std::nullopt, &notes));
  context.start_notes = std::move(notes);
  context.file_stamps = agent.file_stamps(chat_id);
  context.running_tasks = agent.background_tasks();
  context.mcp = std::make_shared<McpToolCell>(app.shared_state<McpManager>());
  if (app.try_state<Browser>()) context.browser = app.shared_state<Browser>();
  return context;
}

Status start_turn(const desktop::AppHandle& app, const std::string& chat_id, const std::string& msg_id,
                  const std::string& provider_id, std::string_view model, const std::optional<StartOptions>& options,
                  std::shared_ptr<void> work) {
  Agent& agent = app.state<Agent>();
  // A stop of the chat while the turn is prepared ends its waits and the start; the entry goes
  // once the run is registered or the start has failed.
  std::optional<std::stop_token> stop = agent.begin_start(chat_id);
  if (!stop) return fail(kBusy);
  struct StartEntry {
    Agent& agent;
    const std::string& chat_id;
    ~StartEntry() { agent.end_start(chat_id); }
  } entry{agent, chat_id};
  Result<TurnContext> prepared =
      prepare_turn(app, chat_id, msg_id, provider_id, model, options.value_or(StartOptions{}), *stop);
  if (stop->stop_requested()) return fail(kStopped);
  TurnContext context = TRY(std::move(prepared));
  auto run = std::make_shared<AgentRun>(chat_id, msg_id, context.model, context.start_mode, agent.next_run_number());
  context.mode = run->mode;
  if (!agent.try_start(chat_id, run)) return fail(kBusy);
  if (stop->stop_requested()) run->stop.request_stop();
  keep_awake_turn_started(app.state<Power>(), app.state<Settings>());

  auto host = std::make_shared<UiTurnHost>(app, run, context.provider.login_token);
  host->emit(agent_event::Start{chat_id, msg_id});
  host->save_message(LiveReply{}, "streaming", std::nullopt);
  spawn_turn(app, std::move(context), run, host, std::move(work));
  return {};
}

Status turn_task(TurnContext& context, TurnHost& host, AgentRun& run, const ModelRequestTimings& timings,
                 std::stop_token stop) {
  return run_turn(context, host, run.live, timings, std::move(stop));
}

TurnEnd turn_end(const rt::Outcome<void>& outcome) {
  switch (outcome.kind()) {
    case rt::OutcomeKind::value: return {"done", std::nullopt};
    case rt::OutcomeKind::error: return {"error", outcome.error_text()};
    case rt::OutcomeKind::cancelled: return {"stopped", std::nullopt};
    case rt::OutcomeKind::failed: return {"error", fmt::format("ответ прервался: {}", outcome.error_text())};
  }
  return {"error", outcome.error_text()};
}

void finish_run(const desktop::AppHandle& app, const rt::Outcome<void>& outcome, AgentRun& run, TurnHost& host) {
  TurnEnd end = turn_end(outcome);
  // A stopped call keeps what it printed, marked stopped.
  if (end.status == "stopped") {
    for (nlohmann::json& block : close_stopped_calls(run.live))
      host.emit(agent_event::Block{run.chat_id, run.message_id, JsonValue(std::move(block))});
  }
  // A rule or todo list that could not be stored is said in the reply, after what the turn wrote.
  for (std::string& failure : host.take_store_failures()) {
    nlohmann::json block = {{"type", "note"}, {"text", std::move(failure)}};
    run.live.lock()->blocks.push_back(block);
    host.emit(agent_event::Block{run.chat_id, run.message_id, JsonValue(std::move(block))});
  }
  LiveReply reply = *run.live.lock();
  reply.asks.clear();
  reply.outputs.clear();
  reply.running.reset();
  // The reply that could not be stored ends the turn with that failure: the page must not take it
  // for saved.
  if (Status saved = host.save_final_message(reply, end.status, end.error); !saved) end = {"error", saved.error()};
  app.state<Agent>().finish(run.chat_id, &run);
  keep_awake_turn_ended(app.state<Power>());
  host.emit(agent_event::End{run.chat_id, run.message_id, end.status, end.error, host.take_steering()});
}

std::vector<ChatMessage> history_to_messages(const std::vector<LocalMessage>& messages, std::string_view msg_id) {
  std::vector<ChatMessage> history;
  for (const LocalMessage& message : messages) {
    if (message.id == msg_id) break;
    const bool kept = message.role == "user" ||
                      (message.role == "assistant" && (message.status == "done" || message.status == "stopped"));
    if (!kept) continue;
    ChatMessage out{message.role, message.content, message.attachments, message.blocks};
    if (message.role == "assistant" && is_blank_text(message.content) && message.blocks.empty() &&
        !message.attachments.empty()) {
      std::string names;
      for (const Attachment& attachment : message.attachments) names += (names.empty() ? "" : ", ") + attachment.name;
      out.content = fmt::format("[Готово — в ответе файлы: {}]", names);
    }
    history.push_back(std::move(out));
  }
  return history;
}

std::optional<std::string> turn_system_text(const std::optional<std::string>& memory_text,
                                            const std::optional<std::string>& user_system,
                                            const std::optional<std::string>& instructions) {
  std::optional<std::string> system = join_system_parts(memory_text, user_system);
  if (system && system->empty()) system.reset();
  if (!instructions) return system;
  if (!system) return instructions;
  return *system + "\n\n" + *instructions;
}

}  // namespace velmo
