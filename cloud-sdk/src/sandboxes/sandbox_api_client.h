#pragma once
// The client of the platform's sandbox service. Every operation makes one
// attempt and hands back the request's trace id (with its decoded record, or
// alone for commands); retrying is the caller's. The wait for a sandbox is the
// one operation that retries inside itself, poll by poll.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client.h"
#include "core/client_error.h"
#include "foundation/runtime/runtime.h"
#include "core/http_transport.h"
#include "core/retry.h"
#include "sandboxes/sandbox_records.h"

namespace cloud::sdk {

struct SandboxApiClient {
  HttpTransport transport;           // the sandbox API base
  HttpTransport platform_transport;  // the platform API, for the log endpoints
  std::string namespace_ = "default";
  bool local_api = false;            // paths under "/v1/namespaces/{}/"
};

// Whether an API URL points at a local platform: it parses as a URL with a
// host that, as the URL parser writes it (domains lower-cased, IPv4 in dotted
// decimal), is "localhost" or "127.0.0.1". Such an API keeps its paths under
// "/v1/namespaces/{}/" and is its own sandbox API.
bool is_local_api_host(std::string_view api_url);

SandboxApiClient make_sandbox_api_client(HttpTransport transport, HttpTransport platform_transport,
                                         std::string_view api_url,
                                         std::optional<std::string> namespace_name);

// "/v1/namespaces/{ns}/{relative}" for a local API, "/{relative}" otherwise.
std::string sandbox_api_path(const SandboxApiClient& client, std::string_view relative);
// "{collection}/{id}[/{tail}]" with the id as one percent-encoded segment.
std::string relative_path(std::string_view collection, std::string_view id,
                          std::string_view tail = {});

enum class PageDirection : std::uint8_t { Forward, Backward };

struct ArchivedSandboxesQuery {
  std::optional<std::uint64_t> limit;
  std::optional<std::string> cursor;
  std::optional<PageDirection> direction;
};

template <class T>
using Traced = Result<Decoded<T>>;
using TraceId = Result<std::string>;

// A POST of the creation body for transport base URL + path, with its
// Content-Type; the caller adds its own headers and sends it.
RequestBuilder build_create_sandbox_request(const HttpTransport& transport, std::string_view path,
                                            const CreateSandboxRequest& request);

// The operations take the client by value (the rule is stated in
// core/http_transport.h): copies share its transports.

// Sandboxes.
rt::awaitable<Traced<CreateSandboxResponse>> sandbox_api_create_sandbox(
    SandboxApiClient client, CreateSandboxRequest request);
rt::awaitable<Traced<SandboxAccepted>> sandbox_api_create_sandbox_no_wait(
    SandboxApiClient client, CreateSandboxRequest request);
rt::awaitable<Traced<SandboxInfo>> sandbox_api_get_sandbox(SandboxApiClient client,
                                                           std::string sandbox_id);
// The record as sandbox_info_to_json writes it: the body itself when it
// already is that text.
rt::awaitable<Traced<std::string>> sandbox_api_get_sandbox_json(SandboxApiClient client,
                                                                std::string sandbox_id);
rt::awaitable<Traced<std::vector<SandboxInfo>>> sandbox_api_list_sandboxes(
    SandboxApiClient client);
rt::awaitable<Traced<SandboxInfo>> sandbox_api_update_sandbox(SandboxApiClient client,
                                                              std::string sandbox_id,
                                                              UpdateSandboxRequest request);
rt::awaitable<TraceId> sandbox_api_delete_sandbox(SandboxApiClient client,
                                                  std::string sandbox_id);
rt::awaitable<TraceId> sandbox_api_suspend_sandbox(SandboxApiClient client,
                                                   std::string sandbox_id);
rt::awaitable<TraceId> sandbox_api_resume_sandbox(SandboxApiClient client,
                                                  std::string sandbox_id);
rt::awaitable<Traced<CopySandboxResponse>> sandbox_api_copy_sandbox(SandboxApiClient client,
                                                                    std::string sandbox_id,
                                                                    std::uint64_t times);

// Polls until the sandbox is no longer "pending" or the budget is used up.
rt::awaitable<Traced<SandboxInfo>> sandbox_api_wait_for_sandbox(SandboxApiClient client,
                                                                std::string sandbox_id,
                                                                std::chrono::nanoseconds budget,
                                                                std::chrono::nanoseconds poll_interval);

// The wait's decision after a failed poll: the delay before the next one, or
// none to stop with the failure. `since_window` is the time since the window
// started (the wait's start, or its last pending record). The platform's
// decision with time-outs counted transient (is_poll_transient).
std::optional<std::chrono::nanoseconds> wait_poll_retry_delay(RetryState& state,
                                                              const ClientError& failure,
                                                              std::chrono::nanoseconds since_window);

// Snapshots and archived sandboxes.
rt::awaitable<Traced<CreateSnapshotResponse>> sandbox_api_create_snapshot(
    SandboxApiClient client, std::string sandbox_id, std::optional<SnapshotType> type);
rt::awaitable<Traced<std::vector<SnapshotInfo>>> sandbox_api_list_snapshots(
    SandboxApiClient client);
rt::awaitable<Traced<SnapshotInfo>> sandbox_api_get_snapshot(SandboxApiClient client,
                                                             std::string snapshot_id);
rt::awaitable<TraceId> sandbox_api_delete_snapshot(SandboxApiClient client,
                                                   std::string snapshot_id);
rt::awaitable<Traced<ListArchivedSandboxesResponse>> sandbox_api_list_archived_sandboxes(
    SandboxApiClient client, ArchivedSandboxesQuery query);
rt::awaitable<Traced<ArchivedSandboxInfo>> sandbox_api_get_archived_sandbox(
    SandboxApiClient client, std::string sandbox_id);

// Pools and claims.
rt::awaitable<Traced<CreateSandboxPoolResponse>> sandbox_api_create_pool(
    SandboxApiClient client, CreateSandboxPoolRequest request);
rt::awaitable<Traced<std::vector<SandboxPoolInfo>>> sandbox_api_list_pools(
    SandboxApiClient client);
rt::awaitable<Traced<SandboxPoolInfo>> sandbox_api_get_pool(SandboxApiClient client,
                                                            std::string pool_id);
rt::awaitable<Traced<SandboxPoolInfo>> sandbox_api_update_pool(SandboxApiClient client,
                                                               std::string pool_id,
                                                               UpdateSandboxPoolRequest request);
rt::awaitable<TraceId> sandbox_api_delete_pool(SandboxApiClient client, std::string pool_id);
rt::awaitable<Traced<CreateSandboxResponse>> sandbox_api_claim_sandbox(
    SandboxApiClient client, std::string pool_id);
rt::awaitable<Traced<CreateSandboxResponse>> sandbox_api_claim_sandbox_with_config(
    SandboxApiClient client, std::string pool_id, ClaimSandboxRequest request);

// File-system mounts.
rt::awaitable<Traced<SandboxInfo>> sandbox_api_attach_file_system(SandboxApiClient client,
                                                                  std::string sandbox_id,
                                                                  FileSystemMount mount);
rt::awaitable<Traced<SandboxInfo>> sandbox_api_detach_file_system(SandboxApiClient client,
                                                                  std::string sandbox_id,
                                                                  std::string mount_path);

// Logs, through the platform transport.
rt::awaitable<Traced<SandboxLogsResponse>> sandbox_api_get_logs(SandboxApiClient client,
                                                                GetSandboxLogsRequest request);
rt::awaitable<Traced<SandboxProcessLogFiltersResponse>> sandbox_api_list_log_processes(
    SandboxApiClient client, std::string sandbox_id);

// The query of the log endpoint ("" when there is no pair).
std::string sandbox_logs_query(const GetSandboxLogsRequest& request);
std::string archived_sandboxes_query(const ArchivedSandboxesQuery& query);

}  // namespace cloud::sdk
