/*
 * Answers a turn's hook questions from a fixed list: `any` and `run` pick entries through the same
 * selection, so they agree on which hooks an event concerns, and `run` passes the chosen ones to
 * the runner with the event as JSON.
 */
#include "agent/mod/turn_hooks.hpp"

#include <nlohmann/json.hpp>

namespace velmo {

namespace {

class ListedHooks final : public TurnHooks {
 public:
  explicit ListedHooks(std::vector<HookEntry> hooks) : m_hooks(std::move(hooks)) {}

  bool any(std::string_view event, std::optional<std::string_view> tool) const override {
    return !select_hooks(m_hooks, event, tool).empty();
  }

  HookOutcome run(const HookEvent& event, std::stop_token stop) override {
    return run_hook_command(select_hooks(m_hooks, event.name, event.tool),
                            hook_input_json(event.name, event.session_id, event.cwd, event.extra),
                            std::filesystem::path(event.cwd), std::move(stop));
  }

 private:
  std::vector<HookEntry> m_hooks;
};

}  // namespace

std::shared_ptr<TurnHooks> make_turn_hooks(std::vector<HookEntry> hooks) {
  // A null pointer stands for no hooks.
  if (hooks.empty()) return nullptr;
  return std::make_shared<ListedHooks>(std::move(hooks));
}

}  // namespace velmo
