#include "bridge/lane.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "bridge/ref.h"

namespace cloud::py {
namespace {

struct Lane {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> jobs;

  [[noreturn]] void run() {
    while (true) {
      std::deque<std::function<void()>> batch;
      {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return !jobs.empty(); });
        batch.swap(jobs);
      }
      // A finalising interpreter can no longer be entered: drop the batch
      // without touching Python (the references it holds are leaked).
      if (interpreter_finalizing()) {
        leak(std::move(batch));
        continue;
      }
      GilAcquire gil;
      for (auto& job : batch) {
        job();
        job = nullptr;
        if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
      }
    }
  }

  // Keeps the jobs alive forever: destroying them would drop Python references.
  static void leak(std::deque<std::function<void()>>&& batch) {
    new std::deque<std::function<void()>>(std::move(batch));
  }
};

std::atomic<Lane*> g_lane{nullptr};
std::once_flag g_lane_once;

}  // namespace

bool start_python_lane() {
  try {
    std::call_once(g_lane_once, [] {
      auto* lane = new Lane();  // lives for the whole process
      std::thread([lane] { lane->run(); }).detach();
      g_lane.store(lane, std::memory_order_release);
    });
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "cannot start the Python lane: %s", e.what());
    return false;
  }
  return true;
}

void post_to_python_lane(std::function<void()> job) {
  Lane* lane = g_lane.load(std::memory_order_acquire);
  if (lane == nullptr) {
    // No lane yet: keep the job (and its references) rather than drop them here.
    new std::function<void()>(std::move(job));
    return;
  }
  {
    std::lock_guard lock(lane->mutex);
    lane->jobs.push_back(std::move(job));
  }
  lane->ready.notify_one();
}

void LaneRef::reset() noexcept {
  PyObject* p = std::exchange(p_, nullptr);
  if (p == nullptr) return;
  post_to_python_lane([p] { Py_DECREF(p); });
}

}  // namespace cloud::py
