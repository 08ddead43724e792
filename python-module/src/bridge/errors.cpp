/*
 * Turns C++ error descriptions into Python exceptions. Exception types are built on first use in
 * per-type cells; an instance is then made from the type and set as the current error. Failures on
 * the way return null with a Python error set, so callers just pass the null on. The code calls
 * the Python API throughout and needs the GIL held.
 */
#include "bridge/errors.h"

#include <string>

#include "bridge/once.h"
#include "bridge/ref.h"

namespace cloud::py {
namespace {

PyOnceCell g_api_error;
PyOnceCell g_sandbox_error;
PyOnceCell g_document_ai_error;
PyOnceCell g_internal_fault;

// `full_name` must be dotted ("module.Class"), as CPython splits it at the last dot.
PyObject* new_exception(const char* full_name, PyObject* base) {
  PyObject* t = PyErr_NewExceptionWithDoc(full_name, nullptr, base, nullptr);
  if (t == nullptr) {
    PyErr_Clear();
    // The internal fault is the type built on BaseException. Raising it here would re-enter its
    // own cell, whose non-recursive mutex this thread may already hold, and deadlock; hence the
    // built-in SystemError.
    if (base == PyExc_BaseException) {
      PyErr_SetString(PyExc_SystemError, "Failed to initialize new exception type.");
    } else {
      raise_internal_fault("Failed to initialize new exception type.");
    }
  }
  return t;
}

Owned status_object(const std::optional<std::uint16_t>& status) {
  // None gains a reference here to balance the decrement when the Owned is destroyed.
  if (!status) return Owned::borrow(Py_None);
  return Owned::steal(PyLong_FromUnsignedLong(*status));
}

}  // namespace

PyObject* exception_type(ExcType type) {
  switch (type) {
    case ExcType::Api:
      return g_api_error.get([] { return new_exception("_cloud_sdk.CloudApiClientError", PyExc_Exception); });
    case ExcType::Sandbox:
      return g_sandbox_error.get(
          [] { return new_exception("_cloud_sdk.CloudSandboxClientError", PyExc_Exception); });
    case ExcType::DocumentAi:
      return g_document_ai_error.get(
          [] { return new_exception("_cloud_sdk.CloudDocumentAIClientError", PyExc_Exception); });
    case ExcType::Agent:
      return PyExc_RuntimeError;
  }
  PyErr_SetString(PyExc_SystemError, "unknown exception family");
  return nullptr;
}

PyObject* internal_fault_type() {
  // With BaseException as its base, a Python `except Exception` does not catch this fault.
  return g_internal_fault.get(
      [] { return new_exception("_cloud_sdk.InternalFault", PyExc_BaseException); });
}

PyObject* make_exception(const LazyError& e) {
  // This family carries only the message; kind and status are dropped.
  if (e.type == ExcType::Agent) {
    Owned text = Owned::steal(PyUnicode_DecodeUTF8(
        e.args.message.data(), static_cast<Py_ssize_t>(e.args.message.size()), "replace"));
    if (!text) return nullptr;
    return PyObject_CallOneArg(PyExc_RuntimeError, text.get());
  }
  PyObject* type = exception_type(e.type);
  if (type == nullptr) return nullptr;
  // Decoded strictly: invalid UTF-8 in the kind fails the whole call, while in the message each
  // bad sequence becomes U+FFFD.
  Owned kind = Owned::steal(PyUnicode_FromStringAndSize(e.args.kind.data(),
                                                        static_cast<Py_ssize_t>(e.args.kind.size())));
  Owned status = status_object(e.args.status);
  Owned message = Owned::steal(PyUnicode_DecodeUTF8(
      e.args.message.data(), static_cast<Py_ssize_t>(e.args.message.size()), "replace"));
  if (!kind || !status || !message) return nullptr;
  // The exception's args are (kind, status, message), with status an int such as 404, or None.
  return PyObject_CallFunctionObjArgs(type, kind.get(), status.get(), message.get(), nullptr);
}

PyObject* make_internal_fault(std::string_view message) {
  PyObject* type = internal_fault_type();
  if (type == nullptr) return nullptr;
  Owned text = Owned::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return nullptr;
  return PyObject_CallOneArg(type, text.get());
}

PyObject* raise(const LazyError& e) {
  Owned exc = Owned::steal(make_exception(e));
  if (!exc) return nullptr;
  // PyErr_SetObject takes its own references, so `exc` can drop its one on return.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  return nullptr;
}

PyObject* raise_internal_fault(std::string_view message) {
  Owned exc = Owned::steal(make_internal_fault(message));
  if (!exc) return nullptr;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  return nullptr;
}

PyObject* raise_not_implemented(ExcType type, std::string_view what) {
  std::string message(what);
  message += " is not implemented yet";
  return raise(LazyError{type, ClientErrorArgs{"internal", std::nullopt, std::move(message)}});
}

}  // namespace cloud::py
