#include "bridge/lane.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/job_queue.h"
#include "bridge/ref.h"
#include "foundation/runtime/per_process.h"

namespace cloud::py {
namespace {

thread_local bool t_lane_holds_gil = false;

struct Lane {
  JobQueue jobs;
  // Lane thread only.
  std::vector<void (*)()> batch_end;
  // The lane's own thread state, made on its first batch and kept: a fresh
  // one per batch costs a frame-stack allocation (an mmap) each time.
  PyThreadState* tstate = nullptr;

  void take_gil() {
    if (tstate == nullptr) {
      PyGILState_Ensure();  // never released: the state stays this thread's
      tstate = PyThreadState_Get();
    } else {
      restore_thread(tstate);  // parks the lane once the interpreter finalises
    }
  }

  [[noreturn]] void run() {
    while (true) {
      JobQueue::Batch batch = jobs.take();
      // A finalising interpreter can no longer be entered: drop the batch
      // without touching Python (the references it holds are leaked).
      if (interpreter_finalizing()) {
        leak(std::move(batch));
        continue;
      }
      take_gil();
      t_lane_holds_gil = true;
      for (auto& job : batch) {
        job();
        job = nullptr;
        if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
      }
      // An end function may queue more end functions: run until none is left.
      while (!batch_end.empty()) {
        std::vector<void (*)()> fns;
        fns.swap(batch_end);
        for (auto* fn : fns) {
          fn();
          if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
        }
      }
      t_lane_holds_gil = false;
      PyEval_SaveThread();
    }
  }

  // Keeps the jobs alive forever: destroying them would drop Python references.
  static void leak(JobQueue::Batch&& batch) { new JobQueue::Batch(std::move(batch)); }
};

// A forked child starts a lane of its own at its first job; the parent's
// lane and the jobs in it (with their references) are left as they are.
rt::PerProcess<Lane> g_lane;

// Throws when the lane's thread cannot start.
Lane& the_lane() {
  return g_lane.get([] {
    auto* lane = new Lane();  // lives for the whole process
    std::thread([lane] { lane->run(); }).detach();
    return lane;
  });
}

}  // namespace

bool start_python_lane() {
  try {
    the_lane();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "cannot start the Python lane: %s", e.what());
    return false;
  }
  return true;
}

void post_to_python_lane(std::function<void()> job) {
  Lane* lane = nullptr;
  try {
    lane = &the_lane();
  } catch (...) {
    // No lane: keep the job (and its references) rather than drop them here.
    new std::function<void()>(std::move(job));
    return;
  }
  lane->jobs.push(std::move(job));
}

bool at_end_of_lane_batch(void (*fn)()) {
  Lane* lane = g_lane.peek();
  if (lane == nullptr || !on_python_lane()) return false;
  for (auto* f : lane->batch_end) {
    if (f == fn) return true;
  }
  lane->batch_end.push_back(fn);
  return true;
}

bool on_python_lane() noexcept { return t_lane_holds_gil && PyGILState_Check(); }

void LaneRef::reset() noexcept {
  PyObject* p = std::exchange(p_, nullptr);
  if (p == nullptr) return;
  if (on_python_lane()) {
    Py_DECREF(p);
    return;
  }
  post_to_python_lane([p] { Py_DECREF(p); });
}

}  // namespace cloud::py
