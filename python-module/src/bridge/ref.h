#pragma once
// Owned and borrowed Python references, and guards for the interpreter lock.
#include <Python.h>

#include <type_traits>
#include <utility>

namespace cloud::py {

inline bool interpreter_finalizing() noexcept;  // below

// A strong reference; decremented on destruction, with the GIL held. Once the
// interpreter finalises it is let go without a decrement: the interpreter
// ends a thread that takes the GIL back then (pthread_exit), and that
// unwinding destroys references in frames that no longer hold the GIL.
// (PyGILState_Check cannot tell: it is false for a thread that holds the GIL
// through a thread state of its own, and such drops would leak.)
class Owned {
 public:
  Owned() = default;
  static Owned steal(PyObject* o) noexcept { return Owned(o); }
  static Owned borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Owned(o);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      drop(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Owned() { drop(p_); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Owned(PyObject* o) noexcept : p_(o) {}
  static void drop(PyObject* o) noexcept {
    if (o != nullptr && !interpreter_finalizing()) Py_DECREF(o);
  }
  PyObject* p_ = nullptr;
};

// A reference someone else keeps alive for the duration of its use.
class Borrowed {
 public:
  Borrowed(PyObject* o) noexcept : p_(o) {}  // NOLINT: implicit on purpose
  PyObject* get() const noexcept { return p_; }
  Owned own() const noexcept { return Owned::borrow(p_); }

 private:
  PyObject* p_;
};

// Waits a few microseconds on the CPU while another thread holds the GIL.
// Does nothing until prepare_gil_wait() has run, with the GIL held.
void wait_briefly_for_free_gil() noexcept;
void prepare_gil_wait() noexcept;

// Takes the GIL back for `state` (PyEval_RestoreThread). Once the
// interpreter finalises, a thread other than the finalising one can no longer
// return to Python: the interpreter ends it with pthread_exit, whose
// unwinding through our noexcept frames would abort the process. Such a
// thread is parked for good instead; the process exits around it.
void restore_thread(PyThreadState* state) noexcept;

// Releases the GIL for its scope (PyEval_SaveThread / PyEval_RestoreThread).
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  ~GilRelease() {
    wait_briefly_for_free_gil();
    restore_thread(state_);
  }

 private:
  PyThreadState* state_;
};

// For a handler of abi::__forced_unwind, the interpreter's exit of a thread
// while it finalises: parks the thread for good. Finishing that unwinding
// through frames that cannot pass it on (noexcept ones, a coroutine's, a
// catch (...)) would abort the process.
[[noreturn]] void park_exiting_thread() noexcept;

// Runs `fn` with the GIL taken from a thread that does not hold it
// (PyGILState_Ensure / Release). Should the interpreter end the thread in
// there (it finalises: see restore_thread), the thread parks where it stands.
void call_with_gil(void (*fn)(void*), void* arg) noexcept;
template <class F>
void with_gil(F&& fn) noexcept {
  call_with_gil([](void* f) { (*static_cast<std::remove_reference_t<F>*>(f))(); }, &fn);
}

// The same with the GIL taken back for `state`, a thread state of this
// thread that it gave up (PyEval_RestoreThread / PyEval_SaveThread): for a
// thread whose own interpreter is not the one the GILState calls pick.
void call_with_thread_state(PyThreadState* state, void (*fn)(void*), void* arg) noexcept;
template <class F>
void with_thread_state(PyThreadState* state, F&& fn) noexcept {
  call_with_thread_state(
      state, [](void* f) { (*static_cast<std::remove_reference_t<F>*>(f))(); }, &fn);
}

// Takes the GIL for its scope from any thread (PyGILState_Ensure / Release).
class GilAcquire {
 public:
  GilAcquire() noexcept : state_(PyGILState_Ensure()) {}
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;
  ~GilAcquire() { PyGILState_Release(state_); }

 private:
  PyGILState_STATE state_;
};

// The interpreter is shutting down: no thread may take the GIL any more.
inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace cloud::py
