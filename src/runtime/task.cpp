// The executors behind rt::spawn and rt::spawn_cpu: an idle thread takes the next job, else a new
// thread starts up to the executor's limit, beyond which jobs wait in order for a thread to come
// free; a thread idle for longer than the idle timeout ends. The executors live for the whole
// process.
#include "runtime/task.hpp"

#include "common/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace rt {

namespace {

// Linux thread names hold 15 bytes; cut on a UTF-8 character boundary.
void set_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), std::string(velmo::utf8_cut_bytes(name, 15)).c_str());
}

// The CPUs this process may run on (its affinity mask), which may be fewer than the machine has.
std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency()); // a mask wider than cpu_set_t
}

struct Job {
  std::string name;
  std::move_only_function<void()> run;
};

struct IdleWorker {
  std::condition_variable cv;
  Job job;
  bool has_job = false;
  bool retire = false; // end now: the pool has more threads than its limit
};

enum class AtLimit { queue_quietly, warn_once };

class Pool {
 public:
  Pool(std::size_t default_limit, AtLimit at_limit)
      : m_default_limit(default_limit), m_limit(default_limit), m_at_limit(at_limit) {}

  bool submit(Job job) {
    std::unique_lock lock(m_mutex);
    if (!m_idle.empty()) {
      hand_to_idle(std::move(job));
      return true;
    }
    if (m_threads >= m_limit) {
      m_queue.push_back(std::move(job));
      bool warn = m_at_limit == AtLimit::warn_once && !std::exchange(m_warned, true);
      std::size_t limit = m_limit;
      lock.unlock();
      if (warn) fmt::print(stderr, "пул потоков: достигнут предел числа потоков ({}), задачи ждут очереди\n", limit);
      return true;
    }
    ++m_threads;
    lock.unlock();
    return start_or_queue(std::move(job));
  }

  PoolStats stats() {
    std::lock_guard lock(m_mutex);
    return {m_threads, m_idle.size(), m_queue.size(), m_limit};
  }

  // Idle threads look at the new timeout at once.
  void set_idle_timeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(m_mutex);
    m_idle_timeout = timeout;
    for (IdleWorker* worker : m_idle) worker->cv.notify_one();
  }

  // A raised limit starts threads for the jobs that wait; a lowered one ends idle threads at
  // once and busy ones as they finish their jobs.
  void set_limit(std::size_t limit) {
    std::vector<Job> to_start;
    {
      std::lock_guard lock(m_mutex);
      m_limit = limit == 0 ? m_default_limit : limit;
      m_warned = false;
      while (m_threads > m_limit && !m_idle.empty()) {
        IdleWorker* worker = m_idle.front(); // the longest idle
        m_idle.erase(m_idle.begin());
        worker->retire = true;
        worker->cv.notify_one();
        --m_threads;
      }
      while (!m_queue.empty() && m_threads < m_limit) {
        to_start.push_back(std::move(m_queue.front()));
        m_queue.pop_front();
        ++m_threads;
      }
    }
    for (Job& job : to_start) (void)start_or_queue(std::move(job));
  }

 private:
  // Called with one thread already counted for `job`. When the thread cannot start, the job waits
  // for one of the running threads; with none running it is dropped and the result is false.
  bool start_or_queue(Job job) {
    auto held = std::make_unique<Job>(std::move(job));
    try {
      // The job stays ours until the thread exists: a failed start must not destroy it.
      std::thread([this, raw = held.get()] {
        Job job = std::move(*raw);
        delete raw;
        work(std::move(job));
      }).detach();
      (void)held.release();
      return true;
    } catch (const std::system_error& e) {
      std::unique_lock lock(m_mutex);
      --m_threads;
      if (!m_idle.empty()) {
        hand_to_idle(std::move(*held));
        return true;
      }
      if (m_threads == 0) return false;
      m_queue.push_back(std::move(*held));
      bool warn = !std::exchange(m_start_failure_told, true);
      lock.unlock();
      if (warn) fmt::print(stderr, "пул потоков: не удалось запустить поток ({}), задачи ждут очереди\n", e.what());
      return true;
    }
  }

  // Called with the mutex held and an idle worker present.
  void hand_to_idle(Job job) {
    IdleWorker* worker = m_idle.back();
    m_idle.pop_back();
    worker->job = std::move(job);
    worker->has_job = true;
    worker->cv.notify_one();
  }

  // Runs jobs until the thread has been idle for the idle timeout or is above the limit. A job
  // that waits in the queue is never left there while a thread goes idle.
  void work(Job job) {
    IdleWorker self;
    for (;;) {
      set_thread_name(job.name);
      job.run(); // jobs made by spawn catch everything themselves
      job = {};  // release what the job captured before idling
      set_thread_name("rt-idle");
      std::unique_lock lock(m_mutex);
      if (m_threads > m_limit) {
        --m_threads;
        return;
      }
      if (!m_queue.empty()) {
        job = std::move(m_queue.front());
        m_queue.pop_front();
        continue;
      }
      m_idle.push_back(&self);
      auto idle_since = std::chrono::steady_clock::now();
      while (!self.has_job) {
        if (self.retire) return;
        if (std::chrono::steady_clock::now() - idle_since >= m_idle_timeout) {
          std::erase(m_idle, &self);
          --m_threads;
          return;
        }
        self.cv.wait_until(lock, idle_since + m_idle_timeout);
      }
      self.has_job = false;
      job = std::move(self.job);
    }
  }

  std::mutex m_mutex;
  std::vector<IdleWorker*> m_idle; // the most recently idle last, so that older ones time out
  std::deque<Job> m_queue;         // jobs waiting for a thread, oldest first
  std::size_t m_threads = 0;
  const std::size_t m_default_limit;
  std::size_t m_limit;
  const AtLimit m_at_limit;
  bool m_warned = false;
  bool m_start_failure_told = false;
  std::chrono::milliseconds m_idle_timeout{30'000};
};

// Never destroyed: detached pool threads may still use them while the process exits.
Pool& blocking_pool() {
  static Pool* instance = new Pool(std::max<std::size_t>(64, 8 * usable_cpus()), AtLimit::warn_once);
  return *instance;
}

Pool& cpu_pool() {
  static Pool* instance = new Pool(usable_cpus(), AtLimit::queue_quietly);
  return *instance;
}

// Each long wait holds a thread of its own; the limit only stops a runaway from exhausting the
// process's threads.
Pool& long_wait_pool() {
  static Pool* instance = new Pool(4096, AtLimit::warn_once);
  return *instance;
}

Pool& pool(Executor executor) {
  switch (executor) {
    case Executor::cpu: return cpu_pool();
    case Executor::long_wait: return long_wait_pool();
    case Executor::blocking: break;
  }
  return blocking_pool();
}

struct SubmitRefusal {
  std::atomic<bool> set{false};
  std::mutex mutex;
  std::function<bool(std::string_view)> refuse;
};

SubmitRefusal& submit_refusal() {
  static SubmitRefusal* instance = new SubmitRefusal;
  return *instance;
}

bool refused(std::string_view name) {
  SubmitRefusal& refusal = submit_refusal();
  if (!refusal.set.load()) return false;
  std::lock_guard lock(refusal.mutex);
  return refusal.refuse && refusal.refuse(name);
}

} // namespace

bool detail::submit_to_pool(Executor executor, std::string name, std::move_only_function<void()> job) {
  if (refused(name)) return false;
  return pool(executor).submit({std::move(name), std::move(job)});
}

void detail::set_submit_refusal(std::function<bool(std::string_view name)> refuse) {
  SubmitRefusal& refusal = submit_refusal();
  std::lock_guard lock(refusal.mutex);
  refusal.set = static_cast<bool>(refuse);
  refusal.refuse = std::move(refuse);
}

PoolStats pool_stats(Executor executor) { return pool(executor).stats(); }

void set_pool_idle_timeout(std::chrono::milliseconds timeout) {
  blocking_pool().set_idle_timeout(timeout);
  cpu_pool().set_idle_timeout(timeout);
  long_wait_pool().set_idle_timeout(timeout);
}

void set_pool_limit(std::size_t threads, Executor executor) { pool(executor).set_limit(threads); }

} // namespace rt
