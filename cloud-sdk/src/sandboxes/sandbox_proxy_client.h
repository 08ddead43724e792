#pragma once
// The native client of one sandbox's daemon, reached through the platform's
// sandbox proxy. Every operation sends exactly one request, retries nothing,
// and returns the trace id of that request with its result.
//
//   SandboxProxyClient proxy{transport, std::nullopt, "hint", "sbx-1"};
//   auto got = co_await sandbox_proxy_get_process(proxy, "007");  // GET /api/v1/processes/7
//
// Operations take the client by value, as every client's do (the rule is
// stated in core/http_transport.h).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client_error.h"
#include "foundation/json/value.h"
#include "foundation/runtime/runtime.h"
#include "core/client.h"
#include "core/http_transport.h"
#include "sandboxes/proxy_process_ref.h"
#include "sandboxes/proxy_records.h"
#include "sandboxes/proxy_upload.h"

namespace cloud::sdk {

struct SandboxProxyClient {
  HttpTransport transport;                       // base URL: the proxy endpoint
  std::optional<std::string> host_header;        // "Host"
  std::optional<std::string> routing_hint;       // "X-Quillmarsh-Route-Hint"
  std::optional<std::string> sandbox_id_header;  // "X-Quillmarsh-Sandbox-Id"
};

// A daemon request for base URL + path carrying the routing headers that are
// set, in the order Host, X-Quillmarsh-Sandbox-Id, X-Quillmarsh-Route-Hint.
RequestBuilder add_sandbox_route_headers(const SandboxProxyClient& client, std::string_view method,
                                         std::string_view path);

// The event-stream content-type test: the first "content-type" value,
// lower-cased, or empty when missing or not printable.
std::string event_stream_content_type(const http::Headers& headers);
// Client error "expected text/event-stream response from {path}, got
// content-type: {type}" unless the type contains "text/event-stream".
Result<void> check_event_stream_content_type(std::string_view path, const http::Headers& headers);

// --- Processes.
rt::awaitable<Result<Decoded<ProcessInfo>>> sandbox_proxy_start_process(
    SandboxProxyClient client, json::Value payload);
rt::awaitable<Result<Decoded<std::vector<ProcessInfo>>>> sandbox_proxy_list_processes(
    SandboxProxyClient client);
rt::awaitable<Result<Decoded<ProcessInfo>>> sandbox_proxy_get_process(
    SandboxProxyClient client, std::string process);
rt::awaitable<Result<std::string>> sandbox_proxy_kill_process(SandboxProxyClient client,
                                                              std::string process);
rt::awaitable<Result<Decoded<ProcessInfo>>> sandbox_proxy_restart_process(
    SandboxProxyClient client, std::string process);
rt::awaitable<Result<Decoded<SendSignalResponse>>> sandbox_proxy_send_signal(
    SandboxProxyClient client, std::string process, std::int64_t signal);
rt::awaitable<Result<std::string>> sandbox_proxy_write_stdin(SandboxProxyClient client,
                                                             std::string process,
                                                             std::string data);
rt::awaitable<Result<std::string>> sandbox_proxy_close_stdin(SandboxProxyClient client,
                                                             std::string process);

// --- Output snapshots and followed streams.
rt::awaitable<Result<Decoded<OutputResponse>>> sandbox_proxy_get_stdout(
    SandboxProxyClient client, std::string process);
rt::awaitable<Result<Decoded<OutputResponse>>> sandbox_proxy_get_stderr(
    SandboxProxyClient client, std::string process);
rt::awaitable<Result<Decoded<OutputResponse>>> sandbox_proxy_get_output(
    SandboxProxyClient client, std::string process);
// Read until the daemon ends the stream; undecodable events are skipped, and
// a broken stream fails the whole call (EventSource).
rt::awaitable<Result<Decoded<std::vector<OutputEvent>>>> sandbox_proxy_follow_stdout(
    SandboxProxyClient client, std::string process);
rt::awaitable<Result<Decoded<std::vector<OutputEvent>>>> sandbox_proxy_follow_stderr(
    SandboxProxyClient client, std::string process);
rt::awaitable<Result<Decoded<std::vector<OutputEvent>>>> sandbox_proxy_follow_output(
    SandboxProxyClient client, std::string process);
// The same reads with each kept event handed to `on_event` as soon as it is
// decoded, nothing collected; the trace id. Events handed over before a
// failure stay handed over.
enum class FollowedOutput { Stdout, Stderr, Both };
using OutputEventSink = std::function<void(OutputEvent&&)>;
// Given, it takes instead the text of each event that is already what
// encode_output_event would write for it.
using OutputTextSink = std::function<void(std::string_view)>;
rt::awaitable<Result<std::string>> sandbox_proxy_follow_each(SandboxProxyClient client,
                                                             std::string process,
                                                             FollowedOutput which,
                                                             OutputEventSink on_event,
                                                             OutputTextSink on_text = {});

// --- Runs. Kept events are appended to `events` as they arrive; the run reads
// past an exit event to the end of the stream. A `limit` shorter than the
// transport's time-out bounds this request alone; it is not sent (the
// time-out header stays the transport's).
rt::awaitable<Result<std::string>> sandbox_proxy_stream_run_process(
    SandboxProxyClient client, json::Value payload, std::vector<RunProcessEvent>& events,
    std::optional<RequestTimeout> limit = std::nullopt);
rt::awaitable<Result<Decoded<std::vector<RunProcessEvent>>>> sandbox_proxy_run_process(
    SandboxProxyClient client, json::Value payload);

// --- Files and directories. `remote_path` goes into the query "path".
// With `front`, the contents start after that many bytes of no meaning (see
// http::StreamedResponse::read_all).
rt::awaitable<Result<Decoded<std::string>>> sandbox_proxy_read_file(
    SandboxProxyClient client, std::string remote_path, std::size_t front = 0);
// As sandbox_proxy_read_file for a file that holds at most `limit` bytes:
// none, read no further, once the answer announces or brings more.
rt::awaitable<Result<Decoded<std::optional<std::string>>>> sandbox_proxy_read_file_at_most(
    SandboxProxyClient client, std::string remote_path, std::size_t limit);
rt::awaitable<Result<std::string>> sandbox_proxy_write_file(SandboxProxyClient client,
                                                            std::string remote_path,
                                                            std::string content);
// As sandbox_proxy_write_file for contents that hold a secret: the request
// body is wiped once the engine lets it go.
rt::awaitable<Result<std::string>> sandbox_proxy_write_secret_file(SandboxProxyClient client,
                                                                   std::string remote_path,
                                                                   std::string content);
rt::awaitable<Result<std::string>> sandbox_proxy_delete_file(SandboxProxyClient client,
                                                             std::string remote_path);
rt::awaitable<Result<std::string>> sandbox_proxy_upload_file(SandboxProxyClient client,
                                                             std::string remote_path,
                                                             std::string local_path);
// As sandbox_proxy_upload_file, and the running byte total goes to `progress`
// after each piece read; `progress` is released when the upload ends.
rt::awaitable<Result<std::string>> sandbox_proxy_upload_file_streamed(
    SandboxProxyClient client, std::string remote_path, std::string local_path,
    UploadProgressSender progress);
// As sandbox_proxy_upload_file_streamed from a descriptor it takes over, read
// from its start: for a private file that is never opened again by name.
rt::awaitable<Result<std::string>> sandbox_proxy_upload_fd_streamed(
    SandboxProxyClient client, std::string remote_path, int fd,
    UploadProgressSender progress);
rt::awaitable<Result<Decoded<ListDirectoryResponse>>> sandbox_proxy_list_directory(
    SandboxProxyClient client, std::string remote_path);

// --- PTY, daemon information, health and blob signing.
rt::awaitable<Result<Decoded<json::Value>>> sandbox_proxy_create_pty_session(
    SandboxProxyClient client, json::Value payload);
rt::awaitable<Result<Decoded<DaemonInfo>>> sandbox_proxy_get_info(SandboxProxyClient client);
rt::awaitable<Result<Decoded<HealthResponse>>> sandbox_proxy_check_health(
    SandboxProxyClient client);
rt::awaitable<Result<Decoded<json::Value>>> sandbox_proxy_sign_blob(SandboxProxyClient client,
                                                                   BlobSignRequest request);

}  // namespace cloud::sdk
