#pragma once
// Sandbox images built through the Image Service: the driver (options,
// registered-image pins, the build creation, the context archive's upload to
// the pre-signed URL and its seal), the wait that polls the build, and the
// log followers that relay the builder's output while an attempt runs.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/json/value.h"
#include "foundation/runtime/runtime.h"
#include "core/http_transport.h"
#include "images/build_context.h"
#include "images/build_error.h"
#include "images/build_events.h"
#include "images/build_options.h"
#include "images/dockerfile_plan.h"
#include "images/image_access.h"
#include "images/image_service/image_service_context.h"
#include "sandboxes/sandbox_proxy_client.h"

namespace cloud::sdk {

inline constexpr std::string_view kImageServiceUrlVariable = "QUILLMARSH_IMAGE_SERVICE_URL";
inline constexpr std::string_view kCasImageScheme = "cas-v1:";
inline constexpr std::string_view kImageBuilderProgram = "qm-image-builder";
inline constexpr std::size_t kMaxPinnedParents = 3;

// --- Requests and records.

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

// --- Relay between the log followers and the wait.

// A bounded queue with a drop counter. Followers offer lines without ever
// waiting (a full queue drops and counts them); only the wait reads it and
// hands the events to the sink, so the sink is never called from two threads.
class BuilderLogRelay {
 public:
  static constexpr std::size_t kCapacity = 256;
  struct State;

  // What a follower holds. Once the relay is gone every event is discarded
  // uncounted.
  class Writer {
   public:
    explicit Writer(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void offer(BuildEvent event) const;
    // Waits for room.
    rt::awaitable<void> send(BuildEvent event) const;

   private:
    std::shared_ptr<State> s_;
  };

  explicit BuilderLogRelay(std::size_t capacity = kCapacity);
  BuilderLogRelay(const BuilderLogRelay&) = delete;
  BuilderLogRelay& operator=(const BuilderLogRelay&) = delete;
  ~BuilderLogRelay();

  Writer writer() const { return Writer(s_); }
  std::optional<BuildEvent> try_take();
  // The drop count, exchanged for 0.
  std::uint64_t take_dropped();

 private:
  std::shared_ptr<State> s_;
};

// Every queued event to the sink without waiting for more, then the drop
// report when something was dropped.
void drain_builder_log_relay(BuilderLogRelay& relay, const BuildProgressSink& sink);

// --- The wait.

using BuilderLogTargets = std::set<std::pair<std::uint64_t, std::string>>;

// The builder sandbox of a "running" answer whose (attempt, sandbox) pair is
// new; it is added to `followed`.
std::optional<std::string> next_builder_log_target(const json::Value& status,
                                                   BuilderLogTargets& followed);

// Polls the build every 3 s for at most 1800 s; the published image record.
rt::awaitable<BuildResult<json::Value>> wait_image_service_build(
    const HttpTransport& transport, const ImageServiceAccess& access,
    const json::Value& create_answer, const std::string& image_name, const BuildProgressSink& sink);

// --- Log following.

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

// --- The driver.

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
