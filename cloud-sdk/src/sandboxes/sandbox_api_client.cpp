/*
 * Turns sandbox, snapshot, pool, mount and log operations into HTTP requests and decodes the
 * answers into records paired with a trace id. An operation builds its path, lets start or
 * start_logs pick the transport, adds a JSON body or an explicit zero length, and awaits decode,
 * decode_accepting, decode_list or command. Mounts are checked before a request that carries them
 * is built. The wait, the pool update without a network and the claim with a configuration may
 * send more than one request. No state is shared between calls beyond the transports inside the
 * client, which each coroutine holds by value.
 */
#include "sandboxes/sandbox_api_client.h"

#include <algorithm>

#include "foundation/url/url.h"
#include "core/local_host.h"
#include "core/retry.h"
#include "sandboxes/mount_rules.h"
#include "sandboxes/sandbox_tables.h"
#include "sandboxes/sandbox_writers.h"
#include "sandboxes/sandbox_written_forms.h"

#include "foundation/text/quoted.h"

namespace cloud::sdk {

namespace {

// Extra statuses for create and claim: an answer with one of them is decoded into the record
// instead of becoming an error.
constexpr std::uint16_t kAccept504[] = {504};
// The same for copying a sandbox, which takes 422 as an answer as well.
constexpr std::uint16_t kAccept422And504[] = {422, 504};

// Copies the list into a vector, the form in which send_and_decode_accepting takes it.
std::vector<std::uint16_t> statuses(std::span<const std::uint16_t> s) { return {s.begin(), s.end()}; }

// Builds a request on the sandbox transport; log requests go through start_logs instead. The query
// comes without its "?" and must already be encoded. With a local API, namespace "default",
// relative "sandboxes/a/copy" and query "times=3", the path is
// "/v1/namespaces/default/sandboxes/a/copy?times=3".
RequestBuilder start(const SandboxApiClient& c, std::string_view method, std::string_view relative,
                     std::string_view query = {}) {
  std::string path = sandbox_api_path(c, relative);
  if (!query.empty()) {
    path += '?';
    path += query;
  }
  return c.transport.request(method, path);
}

// Body-less POSTs say so explicitly.
RequestBuilder& no_body(RequestBuilder& b) { return b.header("content-length", "0"); }

// Transport and builder are taken by value so that the coroutine frame owns them for as long as
// the request runs.
template <class T>
rt::awaitable<Traced<T>> decode(HttpTransport t, RequestBuilder b) {
  co_return co_await send_and_decode<T>(std::move(t), std::move(b));
}

// Like decode, but answers whose status is in `extra` are decoded into T too. The caller gets no
// sign here of which status it was, so it has to judge by the record.
template <class T>
rt::awaitable<Traced<T>> decode_accepting(HttpTransport t, RequestBuilder b,
                                          std::span<const std::uint16_t> extra) {
  co_return co_await send_and_decode_accepting<T>(std::move(t), std::move(b), statuses(extra));
}

// Unwraps a list answer: List is the record on the wire, and the member pointer names the vector
// inside it to hand back. Both template arguments are deduced from that pointer, so a call only
// has to pass something like &ListSandboxesResponse::sandboxes.
template <class List, class T>
rt::awaitable<Traced<std::vector<T>>> decode_list(HttpTransport t, RequestBuilder b,
                                                  std::vector<T> List::*member) {
  auto r = co_await send_and_decode<List>(std::move(t), std::move(b));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Decoded<std::vector<T>>{std::move(r->value.*member), std::move(r->trace_id)};
}

// For operations whose answer carries no record: the body is not decoded, and the trace id is all
// that comes back on success.
rt::awaitable<TraceId> command(HttpTransport t, RequestBuilder b) {
  auto r = co_await send_checked(std::move(t), std::move(b));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::move(r->trace_id);
}

}  // namespace

bool is_local_api_host(std::string_view api_url) {
  auto parsed = url::Url::parse(api_url);
  // A URL that does not parse, or has no host, counts as remote, which leaves the namespace out of
  // the sandbox paths.
  if (!parsed || !parsed->has_host()) return false;
  return is_local_host(parsed->hostname());
}

// The result is filled by position, so the arguments must stay in the order of the struct's
// fields. Only a missing namespace becomes "default"; an empty string that was passed in is kept
// as it is.
SandboxApiClient make_sandbox_api_client(HttpTransport transport, HttpTransport platform_transport,
                                         std::string_view api_url,
                                         std::optional<std::string> namespace_name) {
  return SandboxApiClient{std::move(transport), std::move(platform_transport),
                          namespace_name ? std::move(*namespace_name) : std::string("default"),
                          is_local_api_host(api_url)};
}

// `relative` is appended unchanged, so it must have its segments encoded already and carry no
// leading slash. Only the namespace is encoded here: "team a" with "sandboxes" gives
// "/v1/namespaces/team%20a/sandboxes" for a local API and "/sandboxes" otherwise.
std::string sandbox_api_path(const SandboxApiClient& client, std::string_view relative) {
  if (!client.local_api) return "/" + std::string(relative);
  return "/v1/namespaces/" + url::encode_path_segment(client.namespace_) + "/" +
         std::string(relative);
}

// Encoding the id keeps a slash in it from adding a path level: "sandboxes", "a/b" and "suspend"
// give "sandboxes/a%2Fb/suspend". Collection and tail are copied raw, so pass fixed text there,
// not caller input.
std::string relative_path(std::string_view collection, std::string_view id,
                          std::string_view tail) {
  std::string out(collection);
  out += '/';
  out += url::encode_path_segment(id);
  if (!tail.empty()) {
    out += '/';
    out += tail;
  }
  return out;
}

// ---- sandboxes ----

RequestBuilder build_create_sandbox_request(const HttpTransport& transport, std::string_view path,
                                            const CreateSandboxRequest& request) {
  // Works from a transport and a finished path instead of a client, so the namespace prefix must
  // already be in `path`; both create operations below pass the result of sandbox_api_path.
  auto b = transport.request("POST", path);
  b.json_body(create_sandbox_body(request));
  return b;
}

// The mounts are checked first, so a violation is reported without a request being sent. The
// request's `wait` goes out as the caller set it, unlike in the no-wait form.
rt::awaitable<Traced<CreateSandboxResponse>> sandbox_api_create_sandbox(
    SandboxApiClient client, CreateSandboxRequest request) {
  if (auto violation = check_file_system_mounts(request.file_systems))
    co_return std::unexpected(std::move(*violation));
  auto b = build_create_sandbox_request(client.transport, sandbox_api_path(client, "sandboxes"),
                                        request);
  co_return co_await decode_accepting<CreateSandboxResponse>(client.transport, std::move(b),
                                                             kAccept504);
}

rt::awaitable<Traced<SandboxAccepted>> sandbox_api_create_sandbox_no_wait(
    SandboxApiClient client, CreateSandboxRequest request) {
  if (auto violation = check_file_system_mounts(request.file_systems))
    co_return std::unexpected(std::move(*violation));
  // Overrides whatever the caller chose, on this coroutine's own copy. It has to come before the
  // builder, because the body is written out there and later changes would not reach it.
  request.wait = false;
  auto b = build_create_sandbox_request(client.transport, sandbox_api_path(client, "sandboxes"),
                                        request);
  co_return co_await decode_accepting<SandboxAccepted>(client.transport, std::move(b), kAccept504);
}

rt::awaitable<Traced<SandboxInfo>> sandbox_api_get_sandbox(SandboxApiClient client,
                                                           std::string sandbox_id) {
  co_return co_await decode<SandboxInfo>(
      client.transport, start(client, "GET", relative_path("sandboxes", sandbox_id)));
}

rt::awaitable<Traced<std::string>> sandbox_api_get_sandbox_json(SandboxApiClient client,
                                                                std::string sandbox_id) {
  // Uses a decoder that yields text instead of a record, so the caller gets one written form
  // whatever layout the server used.
  co_return co_await send_and_decode_with<std::string>(
      client.transport, start(client, "GET", relative_path("sandboxes", sandbox_id)),
      [](std::string_view bytes) -> std::expected<std::string, json::PathError> {
        // The quick way: a body already in the written form is copied as it stands, with no parse
        // into a record. The copy is needed because `bytes` is only a view.
        if (json::in_written_form<SandboxInfo>(bytes)) return std::string(bytes);
        // Any other layout is decoded and written again, and a body that does not decode fails
        // here with the decoder's error.
        auto info = decode_body<SandboxInfo>(bytes);
        if (!info) return std::unexpected(std::move(info.error()));
        return sandbox_info_to_json(*info);
      });
}

rt::awaitable<Traced<std::vector<SandboxInfo>>> sandbox_api_list_sandboxes(
    SandboxApiClient client) {
  co_return co_await decode_list(client.transport, start(client, "GET", "sandboxes"),
                                 &ListSandboxesResponse::sandboxes);
}

rt::awaitable<Traced<SandboxInfo>> sandbox_api_update_sandbox(SandboxApiClient client,
                                                              std::string sandbox_id,
                                                              UpdateSandboxRequest request) {
  // The answer to the PATCH is itself a sandbox record, so no second GET is needed to see the
  // result.
  auto b = start(client, "PATCH", relative_path("sandboxes", sandbox_id));
  b.json_body(update_sandbox_body(request));
  co_return co_await decode<SandboxInfo>(client.transport, std::move(b));
}

rt::awaitable<TraceId> sandbox_api_delete_sandbox(SandboxApiClient client,
                                                  std::string sandbox_id) {
  co_return co_await command(client.transport,
                             start(client, "DELETE", relative_path("sandboxes", sandbox_id)));
}

// Success means that the request was accepted by its status; the sandbox's new state is not part
// of the result and has to be read with a separate get.
rt::awaitable<TraceId> sandbox_api_suspend_sandbox(SandboxApiClient client,
                                                   std::string sandbox_id) {
  auto b = start(client, "POST", relative_path("sandboxes", sandbox_id, "suspend"));
  // no_body returns a reference to `b`, and the move hands that same builder over; `b` must not be
  // used afterwards.
  co_return co_await command(client.transport, std::move(no_body(b)));
}

rt::awaitable<TraceId> sandbox_api_resume_sandbox(SandboxApiClient client,
                                                  std::string sandbox_id) {
  auto b = start(client, "POST", relative_path("sandboxes", sandbox_id, "resume"));
  co_return co_await command(client.transport, std::move(no_body(b)));
}

// The count travels in the query and the POST itself has no body. It is not range-checked here: 3
// is sent as "times=3" and 0 as "times=0".
rt::awaitable<Traced<CopySandboxResponse>> sandbox_api_copy_sandbox(SandboxApiClient client,
                                                                    std::string sandbox_id,
                                                                    std::uint64_t times) {
  url::FormSerializer q;
  q.append("times", std::to_string(times));
  // start copies the query into its own path string, so the serializer is not needed once this
  // line is done.
  auto b = start(client, "POST", relative_path("sandboxes", sandbox_id, "copy"), q.str());
  co_return co_await decode_accepting<CopySandboxResponse>(client.transport,
                                                           std::move(no_body(b)), kAccept422And504);
}

// ---- waiting ----

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// Budgets beyond what the clock holds mean "never".
Clock::time_point saturating_deadline(Clock::time_point start, nanoseconds budget) {
  // A zero or negative budget gives a deadline that has already passed, which the wait below
  // answers with a single poll.
  if (budget.count() <= 0) return start;
  // Compares with the room left on the clock instead of adding first, since the sum could
  // overflow. If the clock had 10 s left, a budget of 11 s would give the clock's maximum.
  if (budget > Clock::time_point::max() - start) return Clock::time_point::max();
  return start + std::chrono::duration_cast<Clock::duration>(budget);
}

// Never negative: a deadline that has passed gives zero, so callers can test for zero alone.
nanoseconds remaining_until(Clock::time_point deadline) {
  auto now = Clock::now();
  return deadline > now ? std::chrono::duration_cast<nanoseconds>(deadline - now) : nanoseconds(0);
}

}  // namespace

// The state goes on by reference, so what next_retry_delay records in it carries over to the next
// failed poll, until the wait replaces it after a pending record.
std::optional<nanoseconds> wait_poll_retry_delay(RetryState& state, const ClientError& failure,
                                                 nanoseconds since_window) {
  return next_retry_delay(state, failure, since_window, &is_poll_transient);
}

// Each pass gives one GET a time limit, then either returns or sleeps and loops. A record that is
// not pending ends the wait, a pending one restarts the retry window, and a failure is retried
// only while wait_poll_retry_delay gives a delay. When time runs out the last pending record is
// returned as a success, so the caller must still look at the status; without such a record the
// last failure is returned.
rt::awaitable<Traced<SandboxInfo>> sandbox_api_wait_for_sandbox(SandboxApiClient client,
                                                                std::string sandbox_id,
                                                                nanoseconds budget,
                                                                nanoseconds poll_interval) {
  const auto start_time = Clock::now();
  const auto deadline = saturating_deadline(start_time, budget);
  // The latest pending record. Once set it stays set, and at the deadline it is preferred to a
  // failure seen later.
  std::optional<Decoded<SandboxInfo>> last_observation;
  // The latest retried failure, returned at the deadline only if no poll ever brought a record.
  std::optional<ClientError> last_failure;
  RetryState state{0, 0, kSandboxWaitTransientRetries, true};
  // Start of the period in which failures are counted together; it moves forward with each pending
  // record.
  auto window_start = start_time;
  const auto client_timeout = client.transport.request_timeout();

  for (;;) {
    nanoseconds remaining = remaining_until(deadline);
    nanoseconds per_poll;
    // Zero here means a budget that was used up from the start or a sleep that took the rest of
    // it. Only in the first case is there nothing to return yet, so one poll of up to a second is
    // still made.
    if (remaining.count() == 0) {
      if (last_observation) co_return std::move(*last_observation);
      if (last_failure) co_return std::unexpected(std::move(*last_failure));
      per_poll = std::chrono::seconds(1);
    } else {
      per_poll = remaining;
      // The first poll gets at least a second even if that passes the deadline: a budget of 200 ms
      // still allows 1 s. Later polls get only what remains.
      if (!last_observation && !last_failure)
        per_poll = std::max<nanoseconds>(per_poll, std::chrono::seconds(1));
    }
    // The transport's own time limit still caps the poll: with 30 s remaining and a client limit
    // of 10 s, this poll gets 10 s.
    if (client_timeout) per_poll = std::min(per_poll, client_timeout->saturated());

    auto b = start(client, "GET", relative_path("sandboxes", sandbox_id));
    b.timeout(RequestTimeout::from_nanoseconds(per_poll));
    auto polled = co_await send_and_decode<SandboxInfo>(client.transport, std::move(b));

    if (polled) {
      // Any status but "pending" ends the wait, whether or not the sandbox is usable, so callers
      // have to check it.
      if (polled->value.status != "pending") co_return std::move(*polled);
      last_observation = std::move(*polled);
      // A readable record shows that the service answers, so earlier failures no longer count
      // against the retries.
      state = RetryState{0, 0, kSandboxWaitTransientRetries, true};
      window_start = Clock::now();
      remaining = remaining_until(deadline);
      if (remaining.count() == 0) co_return std::move(*last_observation);
      // The sleep is cut to the time left: with an interval of 5 s and 2 s remaining it lasts 2 s,
      // and the next pass returns the pending record. A sleep that reports false ends the wait
      // early with that record.
      if (!co_await rt::sleep(std::min(poll_interval, remaining)))
        co_return std::move(*last_observation);
      continue;
    }

    ClientError failure = std::move(polled.error());
    auto since_window = std::chrono::duration_cast<nanoseconds>(Clock::now() - window_start);
    auto retry = wait_poll_retry_delay(state, failure, since_window);
    // A failure that is not to be retried ends the wait at once, even if a pending record was seen
    // before.
    if (!retry) co_return std::unexpected(std::move(failure));
    const nanoseconds delay = *retry;

    remaining = remaining_until(deadline);
    // The failure could be retried but no time is left, so an earlier pending record wins over it.
    if (remaining.count() == 0) {
      if (last_observation) co_return std::move(*last_observation);
      co_return std::unexpected(std::move(failure));
    }
    if (!co_await rt::sleep(std::min(delay, remaining))) co_return std::unexpected(std::move(failure));
    // Kept only after the sleep, since the return above needs to move the same failure out.
    last_failure = std::move(failure);
  }
}

// ---- snapshots and archived sandboxes ----

rt::awaitable<Traced<CreateSnapshotResponse>> sandbox_api_create_snapshot(
    SandboxApiClient client, std::string sandbox_id, std::optional<SnapshotType> type) {
  auto b = start(client, "POST", relative_path("sandboxes", sandbox_id, "snapshot"));
  // Without a type no body is sent at all, rather than a body with an empty field, so the POST
  // states its zero length.
  if (type)
    b.json_body(snapshot_body(*type));
  else
    no_body(b);
  co_return co_await decode<CreateSnapshotResponse>(client.transport, std::move(b));
}

rt::awaitable<Traced<std::vector<SnapshotInfo>>> sandbox_api_list_snapshots(
    SandboxApiClient client) {
  co_return co_await decode_list(client.transport, start(client, "GET", "snapshots"),
                                 &ListSnapshotsResponse::snapshots);
}

rt::awaitable<Traced<SnapshotInfo>> sandbox_api_get_snapshot(SandboxApiClient client,
                                                             std::string snapshot_id) {
  co_return co_await decode<SnapshotInfo>(
      client.transport, start(client, "GET", relative_path("snapshots", snapshot_id)));
}

rt::awaitable<TraceId> sandbox_api_delete_snapshot(SandboxApiClient client,
                                                   std::string snapshot_id) {
  co_return co_await command(client.transport,
                             start(client, "DELETE", relative_path("snapshots", snapshot_id)));
}

// Unset fields are left out rather than sent empty. A limit of 20 with Forward gives
// "limit=20&direction=forward"; with nothing set the result is "" and start adds no "?".
std::string archived_sandboxes_query(const ArchivedSandboxesQuery& query) {
  url::FormSerializer q;
  if (query.limit) q.append("limit", std::to_string(*query.limit));
  if (query.cursor) q.append("cursor", *query.cursor);
  if (query.direction)
    q.append("direction", *query.direction == PageDirection::Forward ? "forward" : "backward");
  return std::move(q).str();
}

rt::awaitable<Traced<ListArchivedSandboxesResponse>> sandbox_api_list_archived_sandboxes(
    SandboxApiClient client, ArchivedSandboxesQuery query) {
  co_return co_await decode<ListArchivedSandboxesResponse>(
      client.transport,
      start(client, "GET", "archived-sandboxes", archived_sandboxes_query(query)));
}

rt::awaitable<Traced<ArchivedSandboxInfo>> sandbox_api_get_archived_sandbox(
    SandboxApiClient client, std::string sandbox_id) {
  co_return co_await decode<ArchivedSandboxInfo>(
      client.transport, start(client, "GET", relative_path("archived-sandboxes", sandbox_id)));
}

// ---- pools and claims ----

rt::awaitable<Traced<CreateSandboxPoolResponse>> sandbox_api_create_pool(
    SandboxApiClient client, CreateSandboxPoolRequest request) {
  auto b = start(client, "POST", "sandbox-pools");
  b.json_body(create_pool_body(request));
  co_return co_await decode<CreateSandboxPoolResponse>(client.transport, std::move(b));
}

rt::awaitable<Traced<std::vector<SandboxPoolInfo>>> sandbox_api_list_pools(
    SandboxApiClient client) {
  co_return co_await decode_list(client.transport, start(client, "GET", "sandbox-pools"),
                                 &ListSandboxPoolsResponse::pools);
}

rt::awaitable<Traced<SandboxPoolInfo>> sandbox_api_get_pool(SandboxApiClient client,
                                                            std::string pool_id) {
  co_return co_await decode<SandboxPoolInfo>(
      client.transport, start(client, "GET", relative_path("sandbox-pools", pool_id)));
}

// May send a GET before the PUT; the trace id handed back is the PUT's, and a failed GET stops the
// update before anything is changed.
rt::awaitable<Traced<SandboxPoolInfo>> sandbox_api_update_pool(SandboxApiClient client,
                                                               std::string pool_id,
                                                               UpdateSandboxPoolRequest request) {
  // Without a network in the request the pool keeps the one it has.
  if (!request.network) {
    auto current = co_await sandbox_api_get_pool(client, pool_id);
    if (!current) co_return std::unexpected(std::move(current.error()));
    // A pool that has no policy leaves request.network unset, and the PUT body is written from the
    // request in that state.
    if (current->value.network_policy)
      request.network = std::optional<NetworkConfig>(std::move(*current->value.network_policy));
  }
  auto b = start(client, "PUT", relative_path("sandbox-pools", pool_id));
  b.json_body(update_pool_body(request));
  co_return co_await decode<SandboxPoolInfo>(client.transport, std::move(b));
}

rt::awaitable<TraceId> sandbox_api_delete_pool(SandboxApiClient client, std::string pool_id) {
  co_return co_await command(client.transport,
                             start(client, "DELETE", relative_path("sandbox-pools", pool_id)));
}

// Posts to the same path as the claim with a configuration, but without a body; the server's 504
// answer is decoded like an ordinary one.
rt::awaitable<Traced<CreateSandboxResponse>> sandbox_api_claim_sandbox(SandboxApiClient client,
                                                                       std::string pool_id) {
  auto b = start(client, "POST", relative_path("sandbox-pools", pool_id, "sandboxes"));
  co_return co_await decode_accepting<CreateSandboxResponse>(client.transport,
                                                             std::move(no_body(b)), kAccept504);
}

// Claims a sandbox with its mounts, then checks that the server confirmed them. Without that
// confirmation the sandbox is deleted again and the call fails, so a caller that gets a sandbox
// knows its configuration was acknowledged.
rt::awaitable<Traced<CreateSandboxResponse>> sandbox_api_claim_sandbox_with_config(
    SandboxApiClient client, std::string pool_id, ClaimSandboxRequest request) {
  if (auto violation = check_file_system_mounts(request.file_systems))
    co_return std::unexpected(std::move(*violation));
  auto b = start(client, "POST", relative_path("sandbox-pools", pool_id, "sandboxes"));
  b.json_body(claim_sandbox_body(request));
  auto claimed =
      co_await decode_accepting<ClaimSandboxResponse>(client.transport, std::move(b), kAccept504);
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  // Anything but an explicit true counts as not applied. On success only the CreateSandboxResponse
  // part is moved out, which drops the confirmation flag from the result.
  if (claimed->value.claim_configuration_applied == true)
    co_return Decoded<CreateSandboxResponse>{
        std::move(static_cast<CreateSandboxResponse&>(claimed->value)),
        std::move(claimed->trace_id)};

  // The server claimed a sandbox without the requested file systems: give it back.
  const std::string& sandbox_id = claimed->value.sandbox_id;
  // Awaited before the message is written, because the text depends on the outcome. `sandbox_id`
  // refers into `claimed`, which must therefore not be moved from on this path.
  auto deleted = co_await sandbox_api_delete_sandbox(client, sandbox_id);
  std::string msg = "server did not acknowledge sandbox pool claim configuration for pool ";
  text::append_quoted(msg, pool_id);
  msg += "; upgrade the compute-engine server before requesting claim-time file systems; ";
  if (deleted) {
    msg += "termination was requested for sandbox ";
    text::append_quoted(msg, sandbox_id);
  } else {
    msg += "cleanup of sandbox ";
    text::append_quoted(msg, sandbox_id);
    msg += " also failed: ";
    msg += deleted.error().display();
  }
  // The claim fails even when the clean-up succeeded; a failed clean-up only adds its own error
  // and leaves the sandbox id in the text for the caller.
  co_return std::unexpected(ClientError::client(std::move(msg)));
}

// ---- file-system mounts ----

rt::awaitable<Traced<SandboxInfo>> sandbox_api_attach_file_system(SandboxApiClient client,
                                                                  std::string sandbox_id,
                                                                  FileSystemMount mount) {
  // The check takes a list, so the single mount is viewed as a span of one; rules between several
  // mounts of a request cannot see those already attached.
  if (auto violation = check_file_system_mounts(std::span(&mount, 1)))
    co_return std::unexpected(std::move(*violation));
  auto b = start(client, "POST", relative_path("sandboxes", sandbox_id, "file_systems"));
  b.json_body(json::to_string(mount));
  co_return co_await decode<SandboxInfo>(client.transport, std::move(b));
}

rt::awaitable<Traced<SandboxInfo>> sandbox_api_detach_file_system(SandboxApiClient client,
                                                                  std::string sandbox_id,
                                                                  std::string mount_path) {
  auto b = start(client, "DELETE", relative_path("sandboxes", sandbox_id, "file_systems"));
  // The mount path goes in the body of the DELETE, not in the URL, which is otherwise the one used
  // for attaching.
  b.json_body(detach_file_system_body(mount_path));
  co_return co_await decode<SandboxInfo>(client.transport, std::move(b));
}

// ---- logs ----

std::string sandbox_logs_query(const GetSandboxLogsRequest& r) {
  url::FormSerializer q;
  // Levels and process ids repeat their key for each value: processes "a" and "b" give
  // "processId=a&processId=b". Levels are sent as numeric codes.
  for (auto level : r.levels) q.append("level", std::to_string(sandbox_log_level_code(level)));
  for (const auto& p : r.process_ids) q.append("processId", p);
  if (r.next_token) q.append("nextToken", *r.next_token);
  // Head and tail are independent here: if both are set, both are sent.
  if (r.head) q.append("head", std::to_string(*r.head));
  if (r.tail) q.append("tail", std::to_string(*r.tail));
  if (r.body) q.append("body", *r.body);
  return std::move(q).str();
}

namespace {
// The log endpoints live on the platform API, always under the namespace.
RequestBuilder start_logs(const SandboxApiClient& c, std::string_view relative,
                          std::string_view query) {
  // Written out instead of calling sandbox_api_path, which would leave the namespace off whenever
  // the sandbox API is not local.
  std::string path = "/v1/namespaces/" + url::encode_path_segment(c.namespace_) + "/" +
                     std::string(relative);
  if (!query.empty()) {
    path += '?';
    path += query;
  }
  return c.platform_transport.request("GET", path);
}
}  // namespace

rt::awaitable<Traced<SandboxLogsResponse>> sandbox_api_get_logs(SandboxApiClient client,
                                                                GetSandboxLogsRequest request) {
  auto b = start_logs(client, relative_path("sandboxes", request.sandbox_id, "logs"),
                      sandbox_logs_query(request));
  // Must be sent on the same transport that start_logs built it with, not on client.transport.
  co_return co_await decode<SandboxLogsResponse>(client.platform_transport, std::move(b));
}

rt::awaitable<Traced<SandboxProcessLogFiltersResponse>> sandbox_api_list_log_processes(
    SandboxApiClient client, std::string sandbox_id) {
  // The empty query leaves the path without a "?".
  auto b = start_logs(client, relative_path("sandboxes", sandbox_id, "processes"), {});
  co_return co_await decode<SandboxProcessLogFiltersResponse>(client.platform_transport,
                                                              std::move(b));
}

}  // namespace cloud::sdk
