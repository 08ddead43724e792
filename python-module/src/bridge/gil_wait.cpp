#include <atomic>
#include <chrono>
#include <cxxabi.h>
#include <thread>

#include "bridge/gil_flag.h"
#include "bridge/ref.h"
#include "foundation/runtime/runtime.h"

namespace cloud::py {
namespace {

// How long a thread whose call has ended waits on the CPU for the GIL before
// it sleeps in CPython's own wait. Handing the GIL to a sleeping thread costs
// a wake-up, often tens of microseconds; most holders give it up sooner.
constexpr auto kSpin = std::chrono::microseconds(20);

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

bool held(const int* flag) noexcept { return __atomic_load_n(flag, __ATOMIC_RELAXED) != 0; }

std::atomic<const int*> g_flag{nullptr};

// Not noexcept: the interpreter's thread exit unwinds up to here and no
// further. The handler never returns, so the unwinding is never finished
// (finishing it without a rethrow would abort).
void restore_or_park(PyThreadState* state) {
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    rt::park_forever();
  }
}

// Likewise: the exit can come in the lock taking or in any Python code `fn`
// runs.
void call_with_gil_or_park(void (*fn)(void*), void* arg) {
  try {
    PyGILState_STATE state = PyGILState_Ensure();
    fn(arg);
    PyGILState_Release(state);
  } catch (abi::__forced_unwind&) {
    rt::park_forever();
  }
}

void call_with_thread_state_or_park(PyThreadState* state, void (*fn)(void*), void* arg) {
  try {
    PyEval_RestoreThread(state);
    fn(arg);
    PyEval_SaveThread();
  } catch (abi::__forced_unwind&) {
    rt::park_forever();
  }
}

}  // namespace

// No check of the finalising flag first: the finalising thread itself may
// still call in (a finaliser using a client) and must get the GIL back. The
// interpreter knows which threads must stop, and stops them by that exit.
void restore_thread(PyThreadState* state) noexcept { restore_or_park(state); }

void park_exiting_thread() noexcept { rt::park_forever(); }

void call_with_gil(void (*fn)(void*), void* arg) noexcept { call_with_gil_or_park(fn, arg); }

void call_with_thread_state(PyThreadState* state, void (*fn)(void*), void* arg) noexcept {
  call_with_thread_state_or_park(state, fn, arg);
}

void prepare_gil_wait() noexcept {
  // Waiting on the CPU only pays when the holder runs on another one.
  if (std::thread::hardware_concurrency() < 2) return;
  const int* flag = cloud_py_gil_locked_flag();
  // The caller holds the GIL: a flag that does not say so is not the GIL's.
  if (flag != nullptr && held(flag)) g_flag.store(flag, std::memory_order_relaxed);
}

void wait_briefly_for_free_gil() noexcept {
  const int* flag = g_flag.load(std::memory_order_relaxed);
  if (flag == nullptr || !held(flag)) return;
  const auto deadline = std::chrono::steady_clock::now() + kSpin;
  do {
    for (int i = 0; i < 16 && held(flag); ++i) cpu_relax();
  } while (held(flag) && std::chrono::steady_clock::now() < deadline);
}

}  // namespace cloud::py
