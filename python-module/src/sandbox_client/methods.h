#pragma once
// Bodies of CloudSandboxClient's network methods; `<true>` is the awaitable
// twin of `<false>`.
#include <Python.h>

#include <string>
#include <string_view>

#include "bridge/args.h"
#include "bridge/classes.h"
#include "sandboxes/sandbox_api_client.h"

namespace cloud::py {

// The native state of a CloudSandboxClient.
struct SandboxClientState {
  sdk::SandboxApiClient api;
};

// The sandbox API's base URL for a platform API URL: the URL itself on
// loopback, its "api." host turned into "sandbox.", else the platform's own.
std::string sandbox_api_endpoint(std::string_view api_url);

namespace sandbox_methods {

#define CLOUD_SBX_METHODS(X)            \
  X(create_sandbox)                     \
  X(create_sandbox_no_wait)             \
  X(wait_for_sandbox)                   \
  X(claim_sandbox)                      \
  X(copy_sandbox)                       \
  X(get_sandbox_json)                   \
  X(list_sandboxes_json)                \
  X(list_archived_sandboxes_json)       \
  X(get_archived_sandbox_json)          \
  X(get_sandbox_logs_json)              \
  X(list_sandbox_log_processes_json)    \
  X(update_sandbox)                     \
  X(delete_sandbox)                     \
  X(suspend_sandbox)                    \
  X(resume_sandbox)                     \
  X(attach_file_system)                 \
  X(detach_file_system)                 \
  X(create_snapshot)                    \
  X(get_snapshot_json)                  \
  X(list_snapshots_json)                \
  X(delete_snapshot)                    \
  X(create_pool)                        \
  X(get_pool_json)                      \
  X(list_pools_json)                    \
  X(update_pool)                        \
  X(delete_pool)

#define CLOUD_SBX_DECLARE(name)           \
  template <bool Async>                   \
  PyObject* name(PyObject* self, const Bound& args);
CLOUD_SBX_METHODS(CLOUD_SBX_DECLARE)
#undef CLOUD_SBX_DECLARE

}  // namespace sandbox_methods
}  // namespace cloud::py
