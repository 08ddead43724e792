#pragma once
// Process-wide cells filled once under the GIL. A thread that finds another
// thread filling a cell waits with the GIL released, so the filler (which may
// give up the GIL while it builds) can finish.
#include <Python.h>

#include <atomic>
#include <mutex>

#include "bridge/ref.h"

namespace cloud::py {

struct PyOnceCell {
  std::atomic<PyObject*> value{nullptr};
  std::mutex mutex;

  // `make` returns a new reference or null with a Python error set; the
  // cell keeps the reference for the rest of the process.
  template <class Make>
  PyObject* get(Make&& make) {
    if (PyObject* v = value.load(std::memory_order_acquire)) return v;
    std::unique_lock lock(mutex, std::defer_lock);
    {
      GilRelease released;
      lock.lock();
    }
    if (PyObject* v = value.load(std::memory_order_acquire)) return v;
    PyObject* made = make();
    if (made != nullptr) value.store(made, std::memory_order_release);
    return made;
  }
};

}  // namespace cloud::py
