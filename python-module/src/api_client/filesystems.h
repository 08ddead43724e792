/*
 * Declares the filesystem method bodies from a single name list, so all share one signature. A
 * name added to the list also needs a definition in the source file.
 */
#pragma once
// Bodies of CloudApiClient's native filesystem methods (filesystems.cpp).
#include <Python.h>

#include "bridge/args.h"

namespace cloud::py::filesystem_methods {

#define CLOUD_API_FILESYSTEM_METHODS(X) \
  X(create_filesystem)                  \
  X(fork_filesystem)                    \
  X(list_filesystems)                   \
  X(filesystem_meta)                    \
  X(delete_filesystem)                  \
  X(filesystem_ref_status)              \
  X(retain_filesystem_snapshot)         \
  X(list_filesystem_snapshots)          \
  X(delete_filesystem_snapshot)         \
  X(read_filesystem_file)               \
  X(list_filesystem_tree)               \
  X(push_filesystem_files)              \
  X(push_filesystem_paths)

// For create_filesystem this yields PyObject* create_filesystem(PyObject* self, const Bound&
// args); the helper is undefined afterwards, so other headers can define the same name.
#define CLOUD_API_DECLARE(name) PyObject* name(PyObject* self, const Bound& args);
CLOUD_API_FILESYSTEM_METHODS(CLOUD_API_DECLARE)
#undef CLOUD_API_DECLARE

}  // namespace cloud::py::filesystem_methods
