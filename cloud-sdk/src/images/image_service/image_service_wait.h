#pragma once
// The wait of an Image Service build: the build polled until it ends, its
// status lines, and a log follower started for every new builder attempt.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/http_transport.h"
#include "foundation/json/value.h"
#include "foundation/runtime/runtime.h"
#include "images/build_error.h"
#include "images/build_events.h"
#include "images/image_access.h"

namespace cloud::sdk {

using BuilderLogTargets = std::set<std::pair<std::uint64_t, std::string>>;

// The builder sandbox of a "running" answer whose (attempt, sandbox) pair is
// new; it is added to `followed`.
std::optional<std::string> next_builder_log_target(const json::Value& status,
                                                   BuilderLogTargets& followed);

// Polls the build every 3 s for at most 1800 s; the published image record.
rt::awaitable<BuildResult<json::Value>> wait_image_service_build(
    const HttpTransport& transport, const ImageServiceAccess& access,
    const json::Value& create_answer, const std::string& image_name, const BuildProgressSink& sink);

}  // namespace cloud::sdk
