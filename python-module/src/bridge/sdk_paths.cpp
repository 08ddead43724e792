#include "bridge/sdk_paths.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <mutex>
#include <vector>

#include "bridge/local_host.h"
#include "bridge/results.h"

namespace cloud::py {
namespace {

// Calls queued by event loops for a runtime worker to start.
struct StartQueue {
  std::mutex mutex;
  std::vector<std::function<void()>> jobs;
  bool taken_care_of = false;  // a drain is posted or running
};

StartQueue& start_queue() {
  static auto* q = new StartQueue();  // lives for the whole process
  return *q;
}

// On a worker: starts everything queued, until the queue stays empty.
void drain_start_queue() {
  auto& q = start_queue();
  std::vector<std::function<void()>> batch;
  for (;;) {
    {
      std::lock_guard lock(q.mutex);
      if (q.jobs.empty()) {
        q.taken_care_of = false;
        return;
      }
      batch.swap(q.jobs);
    }
    for (auto& job : batch) job();  // each job handles its own failure
    batch.clear();
  }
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

void detail::start_on_runtime(std::function<void()> job) {
  auto& q = start_queue();
  {
    std::lock_guard lock(q.mutex);
    q.jobs.push_back(std::move(job));
    if (q.taken_care_of) return;
    q.taken_care_of = true;
  }
  try {
    boost::asio::post(rt::runtime().io(), &drain_start_queue);
  } catch (...) {
    // The job stays queued for the next call's drain.
    std::lock_guard lock(q.mutex);
    q.taken_care_of = false;
    throw;
  }
}

}  // namespace cloud::py
