#pragma once
// Bodies of CloudApiClient's methods, one list per area; each area's bodies
// live in their own methods file over the blocking call path.
#include <Python.h>

#include "bridge/args.h"

namespace cloud::py::api_methods {

// Applications, request runs, request metadata and output, secrets.
#define CLOUD_API_APPLICATION_METHODS(X) \
  X(applications_json)                   \
  X(application_manifest_json)           \
  X(delete_application)                  \
  X(upsert_application)                  \
  X(run_request)                         \
  X(wait_on_request_completion)          \
  X(request_metadata_json)               \
  X(request_output_bytes)                \
  X(list_secrets_json)

#define CLOUD_API_DECLARE(name) PyObject* name(PyObject* self, const Bound& args);
CLOUD_API_APPLICATION_METHODS(CLOUD_API_DECLARE)
#undef CLOUD_API_DECLARE

}  // namespace cloud::py::api_methods
