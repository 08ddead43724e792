#include "bridge/sdk_paths.h"

#include <thread>

#include "bridge/job_queue.h"
#include "foundation/runtime/per_process.h"

namespace cloud::py {
namespace {

// Calls queued by event loops, started by one thread of their own. Starting
// a task from outside the runtime wakes an idle worker (a futex wake-up per
// call); paid here, the event loop only queues, and only wakes this thread
// when it sleeps. Starting from a worker instead would keep every task on
// that one worker.
// A forked child starts a thread and queue of its own; the parent's are left
// as they are.
rt::PerProcess<JobQueue> g_start_queue;

JobQueue& start_queue() {
  return g_start_queue.get([] {
    auto* q = new JobQueue();  // lives for the whole process
    std::thread([q] {
      for (;;) {
        for (auto& job : q->take()) job();  // each job handles its own failure
      }
    }).detach();
    return q;
  });
}

}  // namespace

void detail::start_on_runtime(std::function<void()> job) { start_queue().push(std::move(job)); }

}  // namespace cloud::py
