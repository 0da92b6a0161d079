/*
 * Passes a turn's events on to a sink while thinning out the output of running calls: a call's
 * text leaves at most once per interval unless another event pushes it out, and pieces arriving in
 * between are merged. One mutex guards the calls, the queue and the counters, but the sink runs
 * with it released. The m_draining flag keeps sending to one thread at a time, so events leave in
 * queue order. A background thread, started when text first has to wait, sends held text once it
 * is due.
 */
#include "agent/mod/output_pacer.hpp"

#include <nlohmann/json.hpp>

#include <utility>
#include <variant>

namespace velmo {

OutputPacer::OutputPacer(Sink sink, std::chrono::milliseconds interval)
    : m_sink(std::move(sink)), m_interval(interval) {}

OutputPacer::~OutputPacer() {
  // The flusher must be gone before the last release; it takes the mutex itself, so joining comes
  // before locking. The sink is called from here too and must still be usable.
  if (m_flusher.joinable()) {
    m_flusher.request_stop();
    m_flusher.join();
  }
  std::unique_lock lock(m_mutex);
  release_all();
  drain(lock);
}

void OutputPacer::emit(const AgentEvent& event) {
  std::unique_lock lock(m_mutex);
  if (const auto* output = std::get_if<agent_event::Output>(&event)) {
    hold(*output);
    drain(lock);
    return;
  }
  // Held text goes into the queue first, so a call's output comes before its result.
  release_all();
  forget(event);
  if (m_draining) {
    m_queue.push_back(event);  // the thread that sends now sends it in its turn
    return;
  }
  // Sent from here, not copied into the queue: a result's block may be large.
  m_draining = true;
  send_queued(lock);
  lock.unlock();
  // The mutex is free here while m_draining is set: an event emitted meanwhile, even by the sink
  // itself, is queued and sent by the second send_queued.
  m_sink(event);
  lock.lock();
  send_queued(lock);
  m_draining = false;
}

void OutputPacer::hold(const agent_event::Output& output) {
  Call& call = m_calls[output.id];
  // Text already waiting has its due time and ids, so the new piece just joins it. With an
  // interval of 100 ms and a release at 0, pieces at 30 and 60 leave together at 100.
  const bool held_before = !call.held.empty();
  call.held.append(output.text, output.skipped);
  if (held_before) return;
  call.chat_id = output.chatId;
  call.msg_id = output.msgId;
  const Clock::time_point now = Clock::now();
  if (now >= call.next) {
    release(output.id, call, now);
    return;
  }
  // Changes the number flush_loop compares, so it wakes and works out the earliest due time again.
  ++m_holds;
  if (!m_flusher.joinable()) m_flusher = std::jthread([this](std::stop_token stop) { flush_loop(std::move(stop)); });
  m_wake.notify_all();
}

void OutputPacer::release(const std::string& id, Call& call, Clock::time_point now) {
  // Read before take(), so that the count belongs to the text being sent.
  const std::uint64_t skipped = call.held.skipped();
  m_queue.push_back(agent_event::Output{call.chat_id, call.msg_id, id, call.held.take(), skipped});
  call.next = now + m_interval;
}

void OutputPacer::release_all() {
  const Clock::time_point now = Clock::now();
  for (auto& [id, call] : m_calls)
    if (!call.held.empty()) release(id, call, now);
}

void OutputPacer::release_due() {
  const Clock::time_point now = Clock::now();
  for (auto& [id, call] : m_calls)
    if (!call.held.empty() && call.next <= now) release(id, call, now);
}

// A call with a result sends nothing more, and a turn that ended none at all.
void OutputPacer::forget(const AgentEvent& event) {
  // No text is lost by clearing: emit has just moved all held output into the queue.
  if (std::holds_alternative<agent_event::End>(event)) {
    m_calls.clear();
    return;
  }
  const auto* block = std::get_if<agent_event::Block>(&event);
  if (!block || !block->block->is_object()) return;
  const nlohmann::json& value = *block->block;
  auto type = value.find("type");
  auto id = value.find("tool_use_id");
  if (type == value.end() || *type != "tool_result" || id == value.end() || !id->is_string()) return;
  m_calls.erase(id->get<std::string>());
}

std::optional<OutputPacer::Clock::time_point> OutputPacer::earliest_due() const {
  std::optional<Clock::time_point> due;
  for (const auto& [id, call] : m_calls)
    if (!call.held.empty() && (!due || call.next < *due)) due = call.next;
  return due;
}

void OutputPacer::drain(std::unique_lock<std::mutex>& lock) {
  // The thread already sending looks at the queue again under the lock after each event, so it
  // picks up what was just added.
  if (m_draining) return;
  m_draining = true;
  send_queued(lock);
  m_draining = false;
}

void OutputPacer::send_queued(std::unique_lock<std::mutex>& lock) {
  while (!m_queue.empty()) {
    // Taken out under the lock, so other threads can add to the queue while the sink runs.
    AgentEvent event = std::move(m_queue.front());
    m_queue.pop_front();
    lock.unlock();
    m_sink(event);
    lock.lock();
  }
}

void OutputPacer::flush_loop(std::stop_token stop) {
  std::unique_lock lock(m_mutex);
  while (!stop.stop_requested()) {
    // Noted under the lock before waiting, so a piece held during the wait ends it. With nothing
    // held there is no deadline, and only a new hold or a stop wakes the thread.
    const std::uint64_t holds = m_holds;
    const std::optional<Clock::time_point> due = earliest_due();
    if (!due) {
      m_wake.wait(lock, stop, [&] { return m_holds != holds; });
    } else if (Clock::now() < *due) {
      m_wake.wait_until(lock, stop, *due, [&] { return m_holds != holds; });
    } else {
      release_due();
      drain(lock);
    }
  }
}

}  // namespace velmo
