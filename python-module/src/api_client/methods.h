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

// Sandbox images, build-service and application builds, build log streams.
#define CLOUD_API_BUILD_METHODS(X)       \
  X(delete_sandbox_image)                \
  X(find_sandbox_image_by_name)          \
  X(list_sandbox_images)                 \
  X(start_image_build)                   \
  X(create_application_build)            \
  X(application_build_info_json)         \
  X(cancel_application_build)            \
  X(build_info_json)                     \
  X(cancel_build)                        \
  X(stream_build_logs_json)              \
  X(stream_build_logs_to_stderr)         \
  X(stream_build_logs_to_stderr_prefixed)

#define CLOUD_API_DECLARE(name) PyObject* name(PyObject* self, const Bound& args);
CLOUD_API_APPLICATION_METHODS(CLOUD_API_DECLARE)
CLOUD_API_BUILD_METHODS(CLOUD_API_DECLARE)
#undef CLOUD_API_DECLARE

}  // namespace cloud::py::api_methods
