#include "bridge/sdk_paths.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "bridge/job_queue.h"
#include "bridge/local_host.h"
#include "bridge/results.h"

namespace cloud::py {
namespace {

// Calls queued by event loops, started by one thread of their own. Starting
// a task from outside the runtime wakes an idle worker (a futex wake-up per
// call); paid here, the event loop only queues, and only wakes this thread
// when it sleeps. Starting from a worker instead would keep every task on
// that one worker.
// A forked child starts a thread and queue of its own; the parent's are left
// as they are.
std::atomic<JobQueue*> g_start_queue{nullptr};
std::mutex g_start_mutex;

void lock_start_for_fork() { g_start_mutex.lock(); }
void unlock_start_after_fork() { g_start_mutex.unlock(); }
void forget_start_queue_in_child() {
  g_start_queue.store(nullptr, std::memory_order_relaxed);
  g_start_mutex.unlock();
}

JobQueue& start_queue() {
  if (JobQueue* q = g_start_queue.load(std::memory_order_acquire)) return *q;
  static const bool hooked =
      ::pthread_atfork(&lock_start_for_fork, &unlock_start_after_fork, &forget_start_queue_in_child) == 0;
  (void)hooked;
  std::lock_guard lock(g_start_mutex);
  JobQueue* q = g_start_queue.load(std::memory_order_relaxed);
  if (q == nullptr) {
    q = new JobQueue();  // lives for the whole process
    std::thread([q] {
      for (;;) {
        for (auto& job : q->take()) job();  // each job handles its own failure
      }
    }).detach();
    g_start_queue.store(q, std::memory_order_release);
  }
  return *q;
}

// Keeps every path template compiled against the platform types while no
// method uses one yet.
[[maybe_unused]] PyObject* compile_check(int which) {
  auto attempt = []() -> rt::awaitable<sdk::Result<std::string>> { co_return std::string(); };
  auto to_py = [](std::string s) { return py_str(s); };
  const RetrySettings settings{"Core sandbox API request", 5, true};
  switch (which) {
    case 0:
      return sdk_blocking_call(ExcType::Sandbox, settings, attempt, to_py);
    case 1:
      return sdk_blocking_call_once(ExcType::Sandbox, attempt, to_py);
    case 2:
      return sdk_awaitable_call<std::string>(ExcType::Sandbox, settings, attempt, to_py);
    default:
      return is_local_api_host("http://localhost")
                 ? sdk_awaitable_call_once<std::string>(ExcType::Sandbox, attempt, to_py)
                 : nullptr;
  }
}

}  // namespace

void detail::start_on_runtime(std::function<void()> job) { start_queue().push(std::move(job)); }

}  // namespace cloud::py
