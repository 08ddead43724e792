#pragma once
// Process-wide cells filled once under the GIL. A thread that finds another
// thread filling a cell waits with the GIL released, so the filler (which may
// give up the GIL while it builds) can finish.
//
// Only the main interpreter fills the process-wide value. A sub-interpreter
// (mod_wsgi runs applications in them) gets its own object, kept in that
// interpreter's dict: objects made there must not outlive it, and the main
// interpreter must never run code of one that is gone.
#include <Python.h>

#include <atomic>
#include <mutex>

#include "bridge/ref.h"

namespace cloud::py {

inline bool in_main_interpreter() noexcept {
  return PyInterpreterState_Get() == PyInterpreterState_Main();
}

struct PyOnceCell {
  std::atomic<PyObject*> value{nullptr};
  std::mutex mutex;

  // `make` returns a new reference or null with a Python error set; the
  // cell keeps the reference for the rest of the process (a
  // sub-interpreter's, for the rest of that interpreter).
  template <class Make>
  PyObject* get(Make&& make) {
    if (!in_main_interpreter()) return get_in_this_interpreter(make);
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

 private:
  // Borrowed from the interpreter's dict, keyed by the cell's address. Two
  // threads that both make one keep the first stored.
  template <class Make>
  PyObject* get_in_this_interpreter(Make& make) {
    PyObject* cells = interpreter_cells();
    if (cells == nullptr) return nullptr;
    Owned key = Owned::steal(PyLong_FromVoidPtr(this));
    if (!key) return nullptr;
    if (PyObject* v = PyDict_GetItemWithError(cells, key.get())) return v;
    if (PyErr_Occurred()) return nullptr;
    Owned made = Owned::steal(make());
    if (!made) return nullptr;
    return PyDict_SetDefault(cells, key.get(), made.get());
  }

  static PyObject* interpreter_cells() {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (dict == nullptr) return PyErr_NoMemory();
    static const char kName[] = "_cloud_sdk.cells";
    PyObject* cells = PyDict_GetItemString(dict, kName);
    if (cells != nullptr) return cells;
    Owned made = Owned::steal(PyDict_New());
    if (!made || PyDict_SetItemString(dict, kName, made.get()) < 0) return nullptr;
    return made.get();  // the interpreter's dict holds it
  }
};

}  // namespace cloud::py
