#pragma once
// Body of create_image_context_file (see module_functions.cpp).
#include <Python.h>

#include "bridge/args.h"

namespace cloud::py {

PyObject* create_image_context_file_body(PyObject* module, const Bound& args);

}  // namespace cloud::py
