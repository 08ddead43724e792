// Entry point of the _cloud_sdk extension module.
#include <Python.h>

#include "bridge/classes.h"
#include "bridge/errors.h"
#include "bridge/lane.h"
#include "bridge/ref.h"
#include "foundation/runtime/runtime.h"

namespace cloud::py {
namespace {

// Sets the attribute and appends the name to __all__ (created when missing).
int add_name(PyObject* module, const char* name, PyObject* value) {
  // Lets callers pass the result of a type getter straight in: a null one ends the set-up here.
  if (value == nullptr) return -1;
  if (PyModule_AddObjectRef(module, name, value) < 0) return -1;
  // A borrowed reference, null without an exception when the name is missing.
  PyObject* all = PyDict_GetItemString(PyModule_GetDict(module), "__all__");
  Owned created;
  if (all == nullptr) {
    created = Owned::steal(PyList_New(0));
    if (!created) return -1;
    // The module takes its own reference to the list, so it lives on after created lets go.
    if (PyModule_AddObjectRef(module, "__all__", created.get()) < 0) return -1;
    all = created.get();
  }
  Owned text = Owned::steal(PyUnicode_FromString(name));
  if (!text) return -1;
  return PyList_Append(all, text.get());
}

// Runs once for each module object. A step that returns -1 makes the import fail, so each one
// checks its result before the next starts.
int module_exec(PyObject* module) {
  return fault_barrier_int([&]() -> int {
    if (!PyModule_Check(module)) {
      PyErr_SetString(PyExc_TypeError, "_cloud_sdk can only initialise a module object");
      return -1;
    }
    // The runtime is built once per process (a later module object reuses it).
    (void)cloud::rt::runtime();
    if (!start_python_lane()) return -1;
    prepare_gil_wait();
    if (add_name(module, "CloudApiClientError", exception_type(ExcType::Api)) < 0) return -1;
    if (add_name(module, "CloudSandboxClientError", exception_type(ExcType::Sandbox)) < 0) return -1;
    if (add_name(module, "CloudDocumentAIClientError", exception_type(ExcType::DocumentAi)) < 0) {
      return -1;
    }
    // Holds getters, not types: each type is asked for in its turn, and a failure stops the loop
    // before the next.
    struct {
      const char* name;
      PyObject* (*type)();
    } classes[] = {
        {"CloudApiClient", &cloud_api_client_type},
        {"CloudSandboxClient", &cloud_sandbox_client_type},
        {"CloudSandboxProxyClient", &cloud_sandbox_proxy_client_type},
        {"CloudSandboxDesktopClient", &cloud_sandbox_desktop_client_type},
        {"CloudDocumentAIClient", &cloud_document_ai_client_type},
        {"FunctionAgentCore", &function_agent_core_type},
    };
    for (const auto& c : classes) {
      if (add_name(module, c.name, c.type()) < 0) return -1;
    }
    Owned module_name = Owned::steal(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    for (PyMethodDef& def : module_function_defs()) {
      // The function object keeps the address of def, hence the loop by reference; the table must
      // outlive the functions made from it.
      Owned fn = Owned::steal(PyCMethod_New(&def, module, module_name.get(), nullptr));
      if (!fn) return -1;
      if (add_name(module, def.ml_name, fn.get()) < 0) return -1;
    }
    return 0;
  });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// The size 0 means no per-module state; multi-phase initialisation refuses a negative size.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_cloud_sdk", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace cloud::py

// Returns the definition, not a finished module: the interpreter creates the module object and
// then runs module_exec through the slot. The suffix after PyInit_ must match the module's import
// name.
PyMODINIT_FUNC PyInit__cloud_sdk() { return PyModuleDef_Init(&cloud::py::module_def); }
