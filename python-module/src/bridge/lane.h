#pragma once
// The Python lane: one dedicated thread that takes the GIL to run Python work
// handed over from runtime threads (completing futures, dropping references).
// Runtime workers and the blocking pool never wait for the GIL themselves.
#include <Python.h>

#include <functional>
#include <utility>

namespace cloud::py {

// Starts the lane once per process; false with a Python error set on failure.
bool start_python_lane();

// Queues `job` to run on the lane with the GIL held. Callable from any thread.
// Once the interpreter is finalising, jobs are dropped without running (and
// the Python references they hold are leaked rather than touched).
void post_to_python_lane(std::function<void()> job);

// For a lane job: `fn` runs once on the lane after the last job of the
// current batch, the GIL still held (registering the same `fn` again within
// one batch is a no-op). Lets jobs gather work and hand it over in one go.
// False, and nothing registered, when not called from a lane job.
bool at_end_of_lane_batch(void (*fn)());

// True on the lane thread while it holds the GIL (inside a job or an
// end-of-batch function).
bool on_python_lane() noexcept;

// A strong reference that may be dropped on any thread: the decrement is
// posted to the lane, or done at once when dropped on the lane itself.
class LaneRef {
 public:
  LaneRef() = default;
  // Takes over a new reference (GIL held by the caller).
  static LaneRef steal(PyObject* o) noexcept {
    LaneRef r;
    r.p_ = o;
    return r;
  }
  static LaneRef borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return steal(o);
  }
  LaneRef(const LaneRef&) = delete;
  LaneRef& operator=(const LaneRef&) = delete;
  LaneRef(LaneRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  LaneRef& operator=(LaneRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~LaneRef() { reset(); }

  PyObject* get() const noexcept { return p_; }
  // Hands the reference over (to an Owned, GIL held).
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  void reset() noexcept;

 private:
  PyObject* p_ = nullptr;
};

}  // namespace cloud::py
