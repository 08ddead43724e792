#pragma once
// The module's exception types, raising lazily described errors, and the
// fault barrier of every entry point.
#include <Python.h>
#include <cxxabi.h>

#include <exception>
#include <string>
#include <string_view>

#include "bridge/error_map.h"
#include "bridge/ref.h"

namespace cloud::py {

// Marker: a Python exception is set in the calling thread.
struct Raised {};

// The exception type object of one client family, created once per process.
// Borrowed reference, or null with a Python error set.
PyObject* exception_type(ExcType type);
// The internal-fault exception type (not one of the three client types).
PyObject* internal_fault_type();

// New exception instances (GIL held); null with a Python error set.
PyObject* make_exception(const LazyError& e);
PyObject* make_internal_fault(std::string_view message);

// Sets `e` as the current Python exception (GIL held). Always returns null.
PyObject* raise(const LazyError& e);
// Raises the internal-fault exception with `message`. Always returns null.
PyObject* raise_internal_fault(std::string_view message);
// Raises `type`'s exception ("internal", None, "{what} is not implemented yet").
PyObject* raise_not_implemented(ExcType type, std::string_view what);

// Runs an entry point's body so that no C++ exception reaches the interpreter:
// one becomes the internal-fault exception. The interpreter's exit of a
// finalising thread is no fault: the thread parks (see park_exiting_thread).
template <class F>
PyObject* fault_barrier(F&& body) noexcept {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    park_exiting_thread();
  } catch (const std::exception& e) {
    return raise_internal_fault(e.what());
  } catch (...) {
    return raise_internal_fault("unknown native fault");
  }
}

template <class F>
int fault_barrier_int(F&& body) noexcept {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    park_exiting_thread();
  } catch (const std::exception& e) {
    raise_internal_fault(e.what());
    return -1;
  } catch (...) {
    raise_internal_fault("unknown native fault");
    return -1;
  }
}

}  // namespace cloud::py
