#pragma once
// Sandbox images built through the Image Service: the driver (options,
// registered-image pins, the build creation, the context archive's upload to
// the pre-signed URL and its seal). Its steps have their own headers, all
// included here: the requests, the wait that polls the build, the relay and
// the log followers that relay the builder's output while an attempt runs.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/json/value.h"
#include "foundation/runtime/runtime.h"
#include "images/build_context.h"
#include "images/build_error.h"
#include "images/build_events.h"
#include "images/build_options.h"
#include "images/dockerfile_plan.h"
#include "images/image_service/builder_log_follow.h"
#include "images/image_service/builder_log_relay.h"
#include "images/image_service/image_service_context.h"
#include "images/image_service/image_service_requests.h"
#include "images/image_service/image_service_wait.h"

namespace cloud::sdk {

inline constexpr std::size_t kMaxPinnedParents = 3;

// Sends the archive in `fd` (its first `archive.size` bytes) to a pre-signed
// upload URL, with none of the platform's headers.
rt::awaitable<BuildResult<void>> upload_image_service_context(std::string url, std::string method,
                                                              int fd, ContextArchive archive);

rt::awaitable<BuildResult<json::Value>> build_sandbox_image_cas(
    SandboxImageBuildOptions options, DockerfilePlan plan,
    std::vector<std::pair<std::string, std::string>> build_args,
    std::vector<InMemoryContextFile> context_files, BuildProgressSink progress,
    std::optional<std::string> dockerfile_path);

}  // namespace cloud::sdk
