#pragma once
// Bodies of the image module functions (see module_functions.cpp).
#include <Python.h>

#include "bridge/args.h"

namespace cloud::py {

PyObject* build_sandbox_image_body(PyObject* module, const Bound& args);
PyObject* import_sandbox_image_body(PyObject* module, const Bound& args);
PyObject* validate_managed_name_body(PyObject* module, const Bound& args);

}  // namespace cloud::py
