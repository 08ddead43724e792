#include "bridge/classes.h"

#include "bridge/ref.h"

namespace cloud::py {

void instance_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
  auto* inst = reinterpret_cast<Instance*>(self);
  delete inst->state;
  inst->state = nullptr;
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* raise_not_instance(PyObject* self, const char* class_name) {
  PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", Py_TYPE(self)->tp_name,
               class_name);
  return nullptr;
}

namespace {

// A spec name without a dot draws a DeprecationWarning (an error under -W
// error); the missing module is intended, so create the type with that
// warning ignored.
PyObject* create_quietly(PyType_Spec* spec) {
  Owned warnings = Owned::steal(PyImport_ImportModule("warnings"));
  if (!warnings) return nullptr;
  Owned guard = Owned::steal(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
  if (!guard) return nullptr;
  Owned entered = Owned::steal(PyObject_CallMethod(guard.get(), "__enter__", nullptr));
  if (!entered) return nullptr;
  Owned filtered = Owned::steal(
      PyObject_CallMethod(warnings.get(), "simplefilter", "sO", "ignore", PyExc_DeprecationWarning));
  PyObject* type = filtered ? PyType_FromSpec(spec) : nullptr;
  PyObject *et = nullptr, *ev = nullptr, *etb = nullptr;
  PyErr_Fetch(&et, &ev, &etb);
  Owned exited = Owned::steal(
      PyObject_CallMethod(guard.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
  if (!exited) {
    Py_XDECREF(type);
    Py_XDECREF(et);
    Py_XDECREF(ev);
    Py_XDECREF(etb);
    return nullptr;
  }
  PyErr_Restore(et, ev, etb);
  return type;
}

}  // namespace

PyObject* class_object(const ClassInfo& info, ClassCell& cell, PyMethodDef* methods,
                       PyGetSetDef* getters, newfunc tp_new) {
  return cell.cell.get([&]() -> PyObject* {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(info.doc)},
        {Py_tp_new, reinterpret_cast<void*>(tp_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&instance_dealloc)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getters},
        {0, nullptr},
    };
    PyType_Spec spec = {info.name, static_cast<int>(sizeof(Instance)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
    PyObject* type = create_quietly(&spec);
    if (type == nullptr) {
      PyErr_Clear();
      std::string message = std::string("failed to create type object for `") + info.name + "`";
      return raise_internal_fault(message);
    }
    // A spec name without a dot gives no module; report the one the
    // interpreter gives to classes without a module of their own.
    Owned builtins = Owned::steal(PyUnicode_FromString("builtins"));
    if (!builtins || PyObject_SetAttrString(type, "__module__", builtins.get()) < 0) {
      Py_DECREF(type);
      return nullptr;
    }
    return type;
  });
}

}  // namespace cloud::py
