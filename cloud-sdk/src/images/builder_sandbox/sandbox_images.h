#pragma once
// Sandbox images built in a builder sandbox: the platform's template build
// (prepare and complete), and the build or import that drives a short-lived
// builder sandbox between the two and deletes it again whatever happened.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "foundation/json/value.h"
#include "foundation/runtime/runtime.h"
#include "core/http_transport.h"
#include "images/build_error.h"
#include "images/build_events.h"
#include "images/build_options.h"
#include "images/dockerfile_plan.h"
#include "images/image_access.h"
#include "images/builder_sandbox/rootfs_spec.h"
#include "sandboxes/sandbox_proxy_client.h"

namespace cloud::sdk {

// A registered image that a Dockerfile reference names, as sent in the
// prepare request, with its snapshot format (not sent).
struct ResolvedTemplateReference {
  json::Value reference;  // {"name", "public", "reference", "snapshotId", "templateId"}
  std::optional<std::string> snapshot_format_version;
};

struct PreparedTemplateBuild {
  PreparedSandboxTemplateBuild record;
  json::Value spec;  // the whole answer, objects sorted by key
};

// "/platform/v1[/organizations/{}/projects/{}]/sandbox-template-builds".
BuildResult<std::string> sandbox_template_builds_path(const ImageServiceAccess& access);

rt::awaitable<BuildResult<std::optional<ResolvedTemplateReference>>> resolve_template_reference(
    const ImageServiceAccess& access, const HttpTransport& transport, std::string reference);
rt::awaitable<BuildResult<PreparedTemplateBuild>> prepare_sandbox_template_build(
    const ImageServiceAccess& access, const HttpTransport& transport, const DockerfilePlan& plan,
    bool is_public);
rt::awaitable<BuildResult<json::Value>> complete_sandbox_template_build(
    const ImageServiceAccess& access, const HttpTransport& transport, std::string build_id,
    const CompleteSandboxTemplateBuildRequest& request);

// Puts the build context into the builder sandbox (a build's; imports have
// none).
using BuildContextUpload = std::function<rt::awaitable<BuildResult<void>>(
    const SandboxProxyClient& proxy, const std::string& context_dir, const BuildProgressSink& sink)>;

// The registered template record of the finished image.
rt::awaitable<BuildResult<json::Value>> build_sandbox_image_rootfs(
    SandboxImageBuildOptions options, DockerfilePlan plan, BuildContextUpload upload,
    BuildProgressSink sink);

}  // namespace cloud::sdk
