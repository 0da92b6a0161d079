// Registering, closing and cancelling llm_chat runs.
#include "model_chat/llm_runs.hpp"

#include "desktop/app_handle.hpp"
#include "model_chat/reply_sinks.hpp"
#include "session/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace velmo {

namespace {

// Turns the way a task ended into the event the interface still has to receive. A normal end maps
// to none, because after_llm_request is the step that sends a plain Done when the request produced
// no final event.
std::optional<StreamEvent> closing_event(const rt::Outcome<void>& outcome) {
  switch (outcome.kind()) {
    case rt::OutcomeKind::value: return std::nullopt;
    case rt::OutcomeKind::error: return ev::Error{outcome.error_text()};
    case rt::OutcomeKind::cancelled: return ev::Done{"cancelled"};
    case rt::OutcomeKind::failed: return ev::Error{fmt::format("ответ прервался: {}", outcome.error_text())};
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t start_llm_run(std::shared_ptr<LlmRuns> runs, const std::string& request_id, rt::Task<void> task,
                            std::shared_ptr<LlmRunChannel> channel, std::shared_ptr<void> work) {
  // Registration comes before on_done because the callback has to carry the generation: with it, a
  // run that was replaced under the same id removes its own entry and leaves the newer one.
  const std::uint64_t generation = runs->runs().start(request_id, task);
  // The run closes itself as it ends: no thread waits for it.
  task.on_done([runs = std::move(runs), request_id, generation, channel = std::move(channel),
                work = std::move(work)](rt::Outcome<void> outcome) mutable {
    finish_llm_run(*runs, request_id, generation, outcome, *channel);
    // Released here, after finish_llm_run, so its lifetime does not depend on when the callback
    // object itself is destroyed.
    work.reset();
  });
  return generation;
}

void finish_llm_run(LlmRuns& runs, const std::string& request_id, std::uint64_t generation,
                    const rt::Outcome<void>& outcome, LlmRunChannel& channel) {
  // The entry goes before the closing event is sent, so code that reacts to that event no longer
  // finds this run registered.
  runs.runs().finish(request_id, generation);
  // When this is empty, the test below returns before the exchange and final_sent stays as the run
  // left it.
  std::optional<StreamEvent> closing = closing_event(outcome);
  // Exactly one closing event: a run that sent its own (a cancel came after it) gets none more.
  if (!closing || channel.final_sent.exchange(true)) return;
  (void)stream_event_json(channel.channel, *closing);
}

std::stop_token ModelChecks::start(const std::string& id) {
  std::stop_source source;
  std::optional<std::stop_source> replaced;
  {
    std::lock_guard lock(m_mutex);
    if (auto early = std::ranges::find(m_early, id); early != m_early.end()) {
      m_early.erase(early);
      source.request_stop();
    }
    auto [entry, added] = m_running.try_emplace(id, source);
    // The map holds a copy that shares its stop state with `source`. For an id already taken, the
    // new source goes in and the older one comes out, to be stopped below.
    if (!added) replaced.emplace(std::exchange(entry->second, source));
  }
  // request_stop runs the registered stop callbacks on this thread, so it waits until m_mutex is
  // released; a callback that came back into this class would otherwise deadlock.
  if (replaced) replaced->request_stop();
  return source.get_token();
}

void ModelChecks::finish(const std::string& id, const std::stop_token& token) {
  std::lock_guard lock(m_mutex);
  auto entry = m_running.find(id);
  // Tokens are equal when they share one stop state. If check B replaced check A under "x", A's
  // finish finds B's token, sees a difference and leaves B registered.
  if (entry != m_running.end() && entry->second.get_token() == token) m_running.erase(entry);
}

void ModelChecks::cancel(const std::string& id) {
  std::optional<std::stop_source> stopped;
  {
    std::lock_guard lock(m_mutex);
    auto entry = m_running.find(id);
    if (entry != m_running.end()) {
      stopped.emplace(std::move(entry->second));
      m_running.erase(entry);
    } else {
      m_early.push_back(id);
      // Trimmed after the push, so the 65th remembered id drops the oldest one.
      if (m_early.size() > kEarlyCancelsKept) m_early.pop_front();
    }
  }
  if (stopped) stopped->request_stop();
}

void llm_cancel(LlmRuns& runs, const std::string& request_id) {
  runs.runs().cancel(request_id);
  // The id does not say which kind of request it names, so both registries are asked.
  runs.checks().cancel(request_id);
}

void after_llm_request(const desktop::AppHandle& app, LlmSinkState& sink, const std::optional<std::string>& login_token) {
  if (sink.login_expired && login_token) clear_login_if_current(app.state<Session>(), app, *login_token);
  // The exchange claims the final event: finish_llm_run, which tests the same flag, then adds
  // none.
  if (!sink.channel->final_sent.exchange(true)) (void)stream_event_json(sink.channel->channel, ev::Done{});
}

}  // namespace velmo
