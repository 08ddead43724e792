#pragma once
// Class objects as heap types, instances holding native state, and the entry
// points (methods, constructors, getters, module
// functions) generated from per-class tables.
#include <Python.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bridge/args.h"
#include "bridge/errors.h"
#include "bridge/once.h"

namespace cloud::py {

// Type-erased native state of an instance.
class NativeState {
 public:
  NativeState() = default;
  template <class T>
  static NativeState of(std::unique_ptr<T> p) {
    NativeState s;
    s.ptr_ = p.release();
    s.drop_ = [](void* q) { delete static_cast<T*>(q); };
    return s;
  }
  NativeState(NativeState&& o) noexcept
      : ptr_(std::exchange(o.ptr_, nullptr)), drop_(std::exchange(o.drop_, nullptr)) {}
  NativeState& operator=(NativeState&&) = delete;
  ~NativeState() { reset(); }
  void reset() {
    if (ptr_ != nullptr) drop_(ptr_);
    ptr_ = nullptr;
  }
  void* get() const { return ptr_; }

 private:
  void* ptr_ = nullptr;
  void (*drop_)(void*) = nullptr;
};

// The native state is built by the constructor and dropped only by the
// instance's dealloc, so a method body, which runs while its caller holds
// `self`, may read it also with the GIL released. What outlives the body (an
// awaitable's task) holds copies of what it needs, never the state.
struct Instance {
  PyObject_HEAD
  NativeState* state;
};

// A method body: `self` is checked; returns a new reference or null with a
// Python error set.
using MethodBody = PyObject* (*)(PyObject* self, const Bound& args);
// A constructor body: builds the native state from the bound arguments.
using ConstructorBody = std::expected<NativeState, Raised> (*)(const Bound& args);
// A getter body.
using GetterBody = PyObject* (*)(PyObject* self);

struct MethodRow {
  const char* name;
  const char* doc;   // text signature, "\n--\n\n", optional documentation
  bool no_args;      // METH_NOARGS
  MethodBody body;   // null: not implemented yet
};

struct GetterRow {
  const char* name;
  GetterBody body;  // null: not implemented yet
};

struct ClassInfo {
  const char* name;
  const char* doc;  // constructor text signature, "\n--\n\n"
  ExcType exc;
  ConstructorBody construct;  // null: not implemented yet
  std::span<const MethodRow> methods;
  std::span<const GetterRow> getters;
};

struct ClassCell {
  PyOnceCell cell;
};

// Borrowed reference to the class object, created on first use; null with a
// Python error set when it cannot be created.
PyObject* class_object(const ClassInfo& info, ClassCell& cell, PyMethodDef* methods,
                       PyGetSetDef* getters, newfunc tp_new);

template <class T>
T& state_of(PyObject* self) {
  return *static_cast<T*>(reinterpret_cast<Instance*>(self)->state->get());
}

void instance_dealloc(PyObject* self);
// "'{}' object is not an instance of '{}'" as TypeError.
PyObject* raise_not_instance(PyObject* self, const char* class_name);

// Everything one class needs at run time; specialised per class by
// `ClassGlue<Info, Cell>` below.
template <const ClassInfo& Info>
struct ClassGlue {
  static inline ClassCell cell;

  template <std::size_t I>
  static const Signature& method_signature() {
    static const Signature sig = parse_signature(Info.methods[I].doc, Info.name, false);
    return sig;
  }
  static const Signature& constructor_signature() {
    static const Signature sig = parse_signature(Info.doc, Info.name, true);
    return sig;
  }

  static PyObject* type() {
    static std::vector<PyMethodDef> methods = make_methods(std::make_index_sequence<kMethods>());
    static std::vector<PyGetSetDef> getters = make_getters(std::make_index_sequence<kGetters>());
    return class_object(Info, cell, methods.data(), getters.data(), &construct);
  }

  // Checks `self` and runs `body`.
  template <class F>
  static PyObject* with_self(PyObject* self, F&& body) {
    PyObject* t = type();
    if (t == nullptr) return nullptr;
    if (!PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(t))) {
      return raise_not_instance(self, Info.name);
    }
    return body();
  }

  template <std::size_t I>
  static PyObject* run(PyObject* self, const Bound& args) {
    const MethodRow& row = Info.methods[I];
    return with_self(self, [&]() -> PyObject* {
      if (row.body == nullptr) {
        return raise_not_implemented(Info.exc, std::string(Info.name) + "." + row.name);
      }
      return row.body(self, args);
    });
  }

  template <std::size_t I>
  static PyObject* fast_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return fault_barrier([&]() -> PyObject* {
      Bound bound;
      if (!bind_fast(method_signature<I>(), args, nargs, kwnames, bound)) return nullptr;
      return run<I>(self, bound);
    });
  }

  template <std::size_t I>
  static PyObject* noarg_entry(PyObject* self, PyObject*) {
    return fault_barrier([&]() -> PyObject* { return run<I>(self, Bound()); });
  }

  template <std::size_t I>
  static PyObject* getter_entry(PyObject* self, void*) {
    const GetterRow& row = Info.getters[I];
    return fault_barrier([&]() -> PyObject* {
      return with_self(self, [&]() -> PyObject* {
        if (row.body == nullptr) {
          return raise_not_implemented(Info.exc, std::string(Info.name) + "." + row.name);
        }
        return row.body(self);
      });
    });
  }

  static PyObject* construct(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
    return fault_barrier([&]() -> PyObject* {
      Bound bound;
      if (!bind_tuple(constructor_signature(), args, kwargs, bound)) return nullptr;
      if (Info.construct == nullptr) {
        return raise_not_implemented(Info.exc, std::string(Info.name) + ".__new__");
      }
      auto state = Info.construct(bound);
      if (!state) return nullptr;
      auto holder = std::make_unique<NativeState>(std::move(*state));
      PyObject* obj = subtype->tp_alloc(subtype, 0);
      if (obj == nullptr) return nullptr;
      auto* inst = reinterpret_cast<Instance*>(obj);
      inst->state = holder.release();
      return obj;
    });
  }

 private:
  static constexpr std::size_t kMethods = Info.methods.size();
  static constexpr std::size_t kGetters = Info.getters.size();

  template <std::size_t... I>
  static std::vector<PyMethodDef> make_methods(std::index_sequence<I...>) {
    std::vector<PyMethodDef> v;
    (v.push_back(method_def<I>()), ...);
    v.push_back({nullptr, nullptr, 0, nullptr});
    return v;
  }
  template <std::size_t I>
  static PyMethodDef method_def() {
    const MethodRow& row = Info.methods[I];
    if (row.no_args) {
      return {row.name, reinterpret_cast<PyCFunction>(&noarg_entry<I>), METH_NOARGS, row.doc};
    }
    return {row.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_entry<I>)),
            METH_FASTCALL | METH_KEYWORDS, row.doc};
  }
  template <std::size_t... I>
  static std::vector<PyGetSetDef> make_getters(std::index_sequence<I...>) {
    std::vector<PyGetSetDef> v;
    // No docstring: a null doc reads as None, an empty one as "".
    (v.push_back(PyGetSetDef{Info.getters[I].name, &getter_entry<I>, nullptr, nullptr, nullptr}), ...);
    v.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    return v;
  }
};

// Module-level functions: self is the module.
struct FunctionRow {
  const char* name;
  const char* doc;
  MethodBody body;  // null: not implemented yet
  ExcType exc;      // raised when not implemented
};

template <const FunctionRow& Row>
struct FunctionGlue {
  static const Signature& signature() {
    static const Signature sig = parse_signature(Row.doc, "", false);
    return sig;
  }
  static PyObject* entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    return fault_barrier([&]() -> PyObject* {
      Bound bound;
      if (!bind_fast(signature(), args, nargs, kwnames, bound)) return nullptr;
      if (Row.body == nullptr) return raise_not_implemented(Row.exc, Row.name);
      return Row.body(module, bound);
    });
  }
  static PyMethodDef def() {
    return {Row.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry)),
            METH_FASTCALL | METH_KEYWORDS, Row.doc};
  }
};

// The class objects of the six classes, in module order.
PyObject* cloud_api_client_type();
PyObject* cloud_sandbox_client_type();
PyObject* cloud_sandbox_proxy_client_type();
PyObject* cloud_sandbox_desktop_client_type();
PyObject* cloud_document_ai_client_type();
PyObject* function_agent_core_type();
// The module functions' definitions, in module order.
std::span<PyMethodDef> module_function_defs();

}  // namespace cloud::py
