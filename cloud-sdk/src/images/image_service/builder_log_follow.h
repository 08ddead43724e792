#pragma once
// Following the builder's output of an Image Service build: the builder
// process found among its sandbox's processes, and its lines offered to the
// build's relay while the attempt runs.

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/runtime/runtime.h"
#include "images/build_error.h"
#include "images/image_access.h"
#include "images/image_service/builder_log_relay.h"
#include "sandboxes/sandbox_proxy_client.h"

namespace cloud::sdk {

inline constexpr std::string_view kImageBuilderProgram = "qm-image-builder";

// The builder process among the sandbox's processes (lowest pid), listed up
// to 10 times 1 s apart.
rt::awaitable<BuildResult<ProcessInfo>> find_builder_process(const SandboxProxyClient& proxy);
bool is_image_builder_command(std::string_view command);

rt::awaitable<BuildResult<void>> follow_builder_process_logs(const ImageServiceAccess& access,
                                                             std::string builder_sandbox_id,
                                                             BuilderLogRelay::Writer relay);
// A follower's body: its failure becomes one warning; it never fails the build.
rt::awaitable<void> follow_builder_logs_task(ImageServiceAccess access,
                                             std::string builder_sandbox_id, std::uint64_t attempt,
                                             BuilderLogRelay::Writer relay);

}  // namespace cloud::sdk
