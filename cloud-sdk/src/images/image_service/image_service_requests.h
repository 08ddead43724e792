#pragma once
// The Image Service's requests of a build and what their answers say: the
// service URL, image-name lookups, the build creation and its body, CAS image
// references, and the builder resources a build asks for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_transport.h"
#include "foundation/json/value.h"
#include "foundation/runtime/runtime.h"
#include "images/build_error.h"
#include "images/build_events.h"
#include "images/build_options.h"

namespace cloud::sdk {

inline constexpr std::string_view kImageServiceUrlVariable = "QUILLMARSH_IMAGE_SERVICE_URL";
inline constexpr std::string_view kCasImageScheme = "cas-v1:";

// The variable when set and not blank (trailing "/" dropped), else
// "{api_url without trailing /}/images/v4".
std::string image_service_base_url(std::string_view api_url);

// The registered image id of a name; none when the service answers 404 or 400.
rt::awaitable<BuildResult<std::optional<std::string>>> lookup_image_name(
    const HttpTransport& transport, std::string name);

// Adds "disk_mb", "image_scope" (public only), "builder_resources" and
// "registry_credentials_json" to `body` (an object with sorted keys).
json::Value build_image_service_request_body(json::Value body, bool is_public,
                                             std::uint64_t disk_mb,
                                             std::optional<json::Value> builder_resources,
                                             std::optional<std::string_view> registry_credentials);

// POST "/builds"; emits "Creating Image Service build..." and the acceptance.
// The body's registry credentials are wiped when the request is done.
rt::awaitable<BuildResult<json::Value>> create_image_service_build(const HttpTransport& transport,
                                                                   json::Value& body,
                                                                   const BuildProgressSink& sink);

std::string describe_accepted_build(const json::Value& answer);
BuildResult<std::string> image_service_build_id(const json::Value& answer);
// The 64 hex digits of a "cas-v1:" reference; none for any other scheme.
BuildResult<std::optional<std::string>> parse_cas_image_id(std::string_view reference);
// "quillmarsh/x" becomes "quillmarsh/cas/x" unless it already names a CAS image.
std::string cas_image_repository(std::string_view reference);
// {"cpus", "memory_mb"} of what the options give; none when they give neither.
BuildResult<std::optional<json::Value>> validate_builder_resources(
    const SandboxImageBuildOptions& options);

}  // namespace cloud::sdk
