// One attempt of each ingest request, and the retried uploads.
#include "artifact_storage/ingest/ingest_requests.h"

#include "artifact_storage/ingest/ingest_retry.h"
#include "artifact_storage/repo_request.h"
#include "artifact_storage/storage_answers.h"
#include "artifact_storage/storage_readers.h"
#include "artifact_storage/storage_tables.h"
#include "foundation/json/writer.h"

namespace cloud::json {

// Table by which json::to_string writes a checkpoint request. The four optional members carry
// omit_if_absent(), so a request without a mount_id has no "mount_id" key at all.
template <>
struct Record<sdk::WorkspaceCheckpointRequest> {
  static constexpr std::string_view name = "struct WorkspaceCheckpointRequest";
  static constexpr auto fields = std::tuple{
      field<&sdk::WorkspaceCheckpointRequest::format_ver>("format_ver"),
      field<&sdk::WorkspaceCheckpointRequest::generation>("generation"),
      field<&sdk::WorkspaceCheckpointRequest::checkpoint_id>("checkpoint_id"),
      field<&sdk::WorkspaceCheckpointRequest::base>("base"),
      field<&sdk::WorkspaceCheckpointRequest::base_ref>("base_ref").omit_if_absent(),
      field<&sdk::WorkspaceCheckpointRequest::publish_target>("publish_target").omit_if_absent(),
      field<&sdk::WorkspaceCheckpointRequest::mount_id>("mount_id").omit_if_absent(),
      field<&sdk::WorkspaceCheckpointRequest::mounted_on>("mounted_on").omit_if_absent(),
      field<&sdk::WorkspaceCheckpointRequest::session_id>("session_id"),
      field<&sdk::WorkspaceCheckpointRequest::files>("files"),
  };
};

}  // namespace cloud::json

namespace cloud::sdk {

namespace {

// Builds without sending, so an error here means that nothing has gone out. The RepoRequest holds
// the request and, apart from it, a trace_id that stays readable after the request itself is moved
// away.
Result<RepoRequest> repo_request(const RepoTarget& t, std::string_view method, std::string_view sub_path) {
  return build_repo_request(t.client, method, t.project_id, t.repo, sub_path, t.username, t.token.view());
}

// The target is held by reference across the suspension, so it must outlive the awaited call; the
// functions below await it at once, while their own target is still held.
rt::awaitable<Result<Response>> send(const RepoTarget& t, RequestBuilder request) {
  co_return co_await send_storage_request(t.client.http, std::move(request));
}

}  // namespace

// Only session_id is encoded. `rest` is appended as it stands, so it must be a ready path tail:
// "missing" for session "s1" gives "ingest/sessions/s1/missing".
std::string ingest_session_path(std::string_view session_id, std::string_view rest) {
  std::string out = "ingest/sessions/" + encode_path_segment(session_id);
  out += '/';
  out += rest;
  return out;
}

// POSTs without a body. Building, sending and reading can each fail, and the first failure ends
// the call with its own error; the other single requests here follow the same pattern.
rt::awaitable<Result<IngestSessionWire>> open_ingest_session(const RepoTarget& target) {
  auto req = repo_request(target, "POST", "ingest/sessions");
  if (!req) co_return std::unexpected(std::move(req.error()));
  auto answer = co_await send(target, std::move(req->request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return co_await read_record_answer<IngestSessionWire>(std::move(*answer), &read_ingest_session_wire);
}

// The span and the reference parameters are not copied into the coroutine, so the caller keeps the
// hashes and the id alive until the await ends. The hashes all go into one request: splitting a
// long list to the session's max_hashes_per_query is up to the caller. An empty span still sends
// {"hashes":[]}.
rt::awaitable<Result<MissingRespWire>> query_missing_chunks(const RepoTarget& target,
                                                            const std::string& session_id,
                                                            std::span<const std::string> hashes) {
  auto req = repo_request(target, "POST", ingest_session_path(session_id, "missing"));
  if (!req) co_return std::unexpected(std::move(req.error()));
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("hashes");
  w.begin_array();
  for (const auto& h : hashes) w.string(h);
  w.end_array();
  w.end_object();
  // The writer appends to `body` in place, so the text may be moved out only after end_object()
  // has closed it.
  req->request.header_str("Content-Type", "application/json").body(std::move(body));
  auto answer = co_await send(target, std::move(req->request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return co_await read_record_answer<MissingRespWire>(std::move(*answer), &read_missing_resp_wire);
}

// ---- chunk upload bodies --------------------------------------------------

void append_chunk_frame(std::string& body, const std::array<std::uint8_t, 32>& digest,
                        std::string_view bytes) {
  body.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  // The length field has 32 bits, so a frame can describe at most 4294967295 bytes.
  const auto n = static_cast<std::uint32_t>(bytes.size());
  // Shifting puts the high byte first whatever the host's byte order: 70000 is 0x00011170 and goes
  // out as 00 01 11 70. A frame thus takes 36 bytes more than its chunk.
  const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  // The count is given because the length bytes may be zero and `len` has no terminator; appended
  // as a C string, the field would be cut short.
  body.append(len, 4);
  body.append(bytes);
}

std::string chunk_upload_sub_path(const std::string& session_id,
                                  const std::optional<ChunkFileContext>& file) {
  std::string path = ingest_session_path(session_id, "chunks");
  // For token "t1", a total of 1000 and offset 0 the tail is
  // "?file=t1&file_total=1000&file_offset=0". Without a file the path ends at "chunks".
  if (file)
    path += "?file=" + file->file + "&file_total=" + std::to_string(file->file_total) +
            "&file_offset=" + std::to_string(file->file_offset);
  return path;
}

rt::awaitable<Result<void>> upload_chunk_step(const ChunkUpload& upload, const std::string& sub_path) {
  auto req = repo_request(*upload.target, "PUT", sub_path);
  if (!req) co_return std::unexpected(std::move(req.error()));
  // The shared pointer is copied, not moved, so the next attempt finds the same bytes in `upload`.
  req->request.body(upload.body);
  auto answer = co_await send(*upload.target, std::move(req->request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return co_await require_ingest_success(std::move(*answer));
}

// Takes the upload by value so that the coroutine itself keeps the target and body alive for as
// long as attempts and waits go on, even after the caller has dropped its copy.
rt::awaitable<Result<void>> upload_chunks(ChunkUpload upload) {
  const std::string sub_path = chunk_upload_sub_path(upload.session_id, upload.file);
  // Capturing by reference works because `upload` and `sub_path` live in this coroutine's frame,
  // which stays suspended until the retries are over.
  auto attempt1 = [&] { return upload_chunk_step(upload, sub_path); };
  co_return co_await retry_ingest_request(attempt1);
}

// ---- staged packs ---------------------------------------------------------

rt::awaitable<Result<IngestStagingWire>> open_staging_pack(const RepoTarget& target,
                                                           const std::string& session_id) {
  auto req = repo_request(target, "POST", ingest_session_path(session_id, "staging"));
  if (!req) co_return std::unexpected(std::move(req.error()));
  auto answer = co_await send(target, std::move(req->request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The slot read here is what upload_staged_pack takes as `staging`; that function needs its url,
  // which the record allows to be absent.
  co_return co_await read_record_answer<IngestStagingWire>(std::move(*answer), &read_ingest_staging_wire);
}

namespace {

rt::awaitable<Result<void>> put_pack_once(const RepoTarget& target, const std::string& url,
                                          const std::shared_ptr<const std::string>& pack) {
  // The slot's URL carries its own authorization: nothing of ours is sent.
  RequestBuilder req("PUT", url);
  req.body(pack);
  auto built = std::move(req).build();
  if (!built) co_return std::unexpected(std::move(built.error()));
  auto sent = co_await target.client.http.send_streamed(std::move(*built));
  // This request does not pass through send_storage_request, so the transport error is wrapped
  // here; as an Http error it keeps its kind for the retry rule.
  if (!sent) co_return std::unexpected(ClientError::http(std::move(sent.error())));
  Response answer(std::move(*sent));
  const std::uint16_t status = answer.status();
  if (status >= 200 && status <= 299) co_return Result<void>{};
  // A body that cannot be read becomes empty text, so the server's status still reaches the caller
  // and the retry rule.
  std::string text = co_await answer.text_or("");
  co_return std::unexpected(ClientError::server(status, "staged pack PUT: " + text));
}

// One announcement attempt. The body is only read, and its JSON is made again on each call, so a
// repeat sends the same entries.
rt::awaitable<Result<void>> announce_once(const RepoTarget& target, const std::string& sub_path,
                                          const StagedPackRequest& body) {
  auto req = repo_request(target, "POST", sub_path);
  if (!req) co_return std::unexpected(std::move(req.error()));
  req->request.header_str("Content-Type", "application/json").body(staged_pack_request_json(body));
  auto answer = co_await send(target, std::move(req->request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return co_await require_ingest_success(std::move(*answer));
}

}  // namespace

// The order matters: entries are announced only after the pack's PUT has succeeded, so no
// announcement names a pack whose upload failed. If an announcement fails for good, the call stops
// with that error, and the batches before it have already been accepted.
rt::awaitable<Result<void>> upload_staged_pack(StagedPackUpload upload) {
  // Checked before anything is sent, and before the optional is dereferenced below.
  if (!upload.staging.url)
    co_return std::unexpected(ClientError::client("staged upload requires a presigned url"));
  const RepoTarget& target = *upload.target;
  const std::string url = *upload.staging.url;
  auto attempt2 = [&] { return put_pack_once(target, url, upload.pack); };
  auto put = co_await retry_ingest_request(attempt2);
  if (!put) co_return put;
  const std::string sub_path = ingest_session_path(upload.session_id, "staged");
  // 10000 entries go out as 4096, 4096 and 1808. With no entries the loop does not run, and the
  // call succeeds after the PUT alone.
  for (std::size_t at = 0; at < upload.entries.size(); at += kStagedEntriesPerRequest) {
    const std::size_t n = std::min(kStagedEntriesPerRequest, upload.entries.size() - at);
    StagedPackRequest body{upload.staging.pack_id,
                           {upload.entries.begin() + static_cast<std::ptrdiff_t>(at),
                            upload.entries.begin() + static_cast<std::ptrdiff_t>(at + n)}};
    // `body` belongs to this pass of the loop; the lambda may refer to it because its retries are
    // awaited before the pass ends.
    auto attempt3 = [&] { return announce_once(target, sub_path, body); };
    auto done = co_await retry_ingest_request(attempt3);
    if (!done) co_return done;
  }
  co_return Result<void>{};
}

// ---- workspace checkpoints --------------------------------------------------

std::string workspace_checkpoint_request_json(const WorkspaceCheckpointRequest& r) {
  return json::to_string(r);
}

// A single attempt: a caller that wants retries wraps this call itself. The workspace id is
// encoded as one path segment, as session ids are.
rt::awaitable<Result<Traced<WorkspaceCheckpointResponse>>> put_workspace_checkpoint(
    const RepoTarget& target, const std::string& workspace_id, const WorkspaceCheckpointRequest& request) {
  auto req = repo_request(target, "PUT", "workspaces/" + encode_path_segment(workspace_id) + "/checkpoint");
  if (!req) co_return std::unexpected(std::move(req.error()));
  req->request.timeout(RequestTimeout{60, 0}).json_body(workspace_checkpoint_request_json(request));
  auto answer = co_await send(target, std::move(req->request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto record = co_await read_record_answer<WorkspaceCheckpointResponse>(std::move(*answer),
                                                                        &read_workspace_checkpoint_response);
  if (!record) co_return std::unexpected(std::move(record.error()));
  // The trace id comes from the request that was built, not from the answer. It is handed over
  // only on success; the failure paths return the bare error.
  co_return Traced<WorkspaceCheckpointResponse>{std::move(*record), std::move(req->trace_id)};
}

// ---- commit jobs ------------------------------------------------------------

rt::awaitable<Result<CommitJobStatus>> read_commit_job_status(Response response) {
  co_return co_await read_record_answer<CommitJobStatus>(std::move(response), &read_commit_job_status_json);
}

// The string views are not copied, so the text behind them must stay valid until the await ends.
rt::awaitable<Result<Traced<CommitJobStatus>>> get_commit_job_status(
    const ArtifactStorageClient& client, std::string_view username, std::string_view token,
    std::string_view project_id, std::string_view repo, std::string_view job_id,
    std::optional<std::uint64_t> wait_generation) {
  std::string sub_path = "commits/jobs/" + encode_path_segment(job_id);
  RequestTimeout limit{30, 0};
  // Tests whether a generation was given, not its value, so generation 0 also makes a long poll.
  // Generation 7 adds "?wait_generation=7&timeout_ms=25000", and the request limit rises from 30
  // to 35 because the answer may be held back that long.
  if (wait_generation) {
    sub_path += "?wait_generation=" + std::to_string(*wait_generation) +
                "&timeout_ms=" + std::to_string(kLongPollWaitMs);
    limit = RequestTimeout{35, 0};
  }
  auto req = build_repo_request(client, "GET", project_id, repo, sub_path, username, token);
  if (!req) co_return std::unexpected(std::move(req.error()));
  req->request.timeout(limit);
  auto answer = co_await send_storage_request(client.http, std::move(req->request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto status = co_await read_commit_job_status(std::move(*answer));
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return Traced<CommitJobStatus>{std::move(*status), std::move(req->trace_id)};
}

}  // namespace cloud::sdk
