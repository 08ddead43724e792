/*
 * Publishes a set of filesystem changes in one of two ways. Changes without writes become a single
 * mutations request. With writes, the head is read while the sources are hashed and leased; the
 * lease then leads to upload targets, to PUTs of the parts the store lacks, and at last to the
 * publish request, which carries the head's snapshot id, the lease id and the uploaded parts.
 * Later steps use values from earlier ones, so the order is fixed. Errors travel as ClientError
 * values, and a failure in an earlier step means the publish request is not sent.
 */
#include "artifact_storage/filesystem/native_publish.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <variant>

#include "artifact_storage/direct_request.h"
#include "artifact_storage/filesystem/blob_targets.h"
#include "artifact_storage/filesystem/native_checks.h"
#include "artifact_storage/ingest/in_flight.h"
#include "artifact_storage/repo_request.h"
#include "artifact_storage/storage_response.h"
#include "artifact_storage/filesystem/native_tables.h"
#include "artifact_storage/storage_writers.h"
#include "foundation/codec/hex.h"
#include "foundation/crypto/sha.h"
#include "foundation/fs/regular_file.h"
#include "foundation/json/writer.h"
#include "foundation/text/utf8.h"

namespace cloud::sdk {

namespace {

constexpr std::string_view kUploadTransport = "checksum_presigned_put";
constexpr std::string_view kUploadChecksum = "sha256";

// Wraps an error so that it converts to whatever Result type the calling function returns, which
// lets one error pass through functions with different value types.
template <class T>
std::unexpected<ClientError> fail(T&& error) {
  return std::unexpected<ClientError>(std::forward<T>(error));
}

// The lease request and the later target batches both get their JSON body here, so they describe
// parts in the same form.
std::string blobs_body(std::span<const NativeBlobRef> blobs) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  serialize_native_blob_targets_request(w, blobs);
  w.end_object();
  return out;
}

// Runs before anything is hashed or sent, and returns the error of the first path refused: writes,
// then deletions, then both ends of moves and copies.
Result<void> check_paths(const NativePublishRequest& r) {
  const FilesystemChanges& c = r.changes;
  for (const auto* list : {&c.byte_writes, &c.path_writes})
    for (const auto& w : *list)
      if (auto ok = validate_native_filesystem_path(w.path); !ok) return ok;
  for (const auto& p : c.deletes)
    if (auto ok = validate_native_filesystem_path(p); !ok) return ok;
  for (const auto* list : {&c.moves, &c.copies})
    for (const auto& [from, to] : *list) {
      if (auto ok = validate_native_filesystem_path(from); !ok) return ok;
      if (auto ok = validate_native_filesystem_path(to); !ok) return ok;
    }
  return {};
}

// Does not touch r.changes, which is why publish_native_changes can keep calling it after the
// changes have been moved away.
Result<RepoRequest> storage_request(const NativePublishRequest& r, std::string_view method,
                                    std::string_view sub_path) {
  return build_repo_request(r.client, method, r.project_id, r.filesystem, sub_path, r.username,
                            r.token.view());
}

// Expects changes without writes: byte_writes and path_writes are not looked at here, so the
// caller tests has_writes() first.
rt::awaitable<Result<NativeDirectPublishResponse>> publish_metadata_only(NativePublishRequest r) {
  NativeMutationsRequest body{r.operation_id, r.message, {}};
  for (auto& p : r.changes.deletes) body.mutations.push_back(NativeMutationDelete{std::move(p)});
  for (auto& [from, to] : r.changes.moves) body.mutations.push_back(NativeMutationMove{from, to});
  for (auto& [from, to] : r.changes.copies) body.mutations.push_back(NativeMutationCopy{from, to});
  // The three kinds count together: 100 deletions and 28 moves pass, and one copy more is refused
  // before a request is built.
  if (body.mutations.size() > kMetadataOnlyMutationLimit)
    co_return fail(ClientError::client("metadata-only publication contains " +
                                       std::to_string(body.mutations.size()) +
                                       " mutations; the low-latency limit is 128"));
  auto built = storage_request(r, "POST", "fs/mutations");
  if (!built) co_return fail(std::move(built.error()));
  serialize_native_mutations_body(built->request, body);
  auto sent = co_await send_direct_with_retry(r.client, std::move(built->request));
  if (!sent) co_return fail(std::move(sent.error()));
  co_return co_await fetch_native_publish_result(std::move(*sent));
}

// ---- the head and the lease, side by side ----------------------------------

struct HeadDone {
  std::optional<std::string> snapshot_id;
};
struct LeaseDone {
  PreparedPublication prepared;
  std::vector<NativeBlobRef> requested;  // every unique part, in id order
  NativeDirectUploadLeaseResponse lease;
};
using FirstStep = std::variant<HeadDone, LeaseDone>;

// A missing snapshot_id is a valid answer and is passed on as such; it becomes the expected
// version in the publish body.
rt::awaitable<Result<FirstStep>> read_head(ArtifactStorageClient client, RequestBuilder head) {
  auto sent = co_await send_direct_with_retry(client, std::move(head));
  if (!sent) co_return fail(std::move(sent.error()));
  auto record = co_await fetch_native_head(std::move(*sent));
  if (!record) co_return fail(std::move(record.error()));
  co_return FirstStep(HeadDone{std::move(record->snapshot_id)});
}

// Hashes the sources, then asks for a lease that already names the first parts, which spares a
// separate targets request when they all fit.
rt::awaitable<Result<FirstStep>> prepare_and_lease(ArtifactStorageClient client,
                                                   RequestBuilder lease,
                                                   std::optional<RequestBuilder> fallback,
                                                   std::shared_ptr<FilesystemChanges> input) {
  // Named, not a temporary of the co_await expression: GCC 12 destroys
  // such temporaries twice.
  auto job = [input] {
    // The job empties the shared input, so it can run once; the captured shared_ptr keeps the
    // lists alive while the worker uses them.
    return digest_publication_sources(std::move(input->byte_writes), std::move(input->path_writes),
                                      std::move(input->deletes), std::move(input->moves),
                                      std::move(input->copies));
  };
  // Two kinds of failure stay apart: an exception leaves this empty and its text in failure, while
  // an error returned by the digest function sits inside and is passed on unchanged.
  std::optional<Result<PreparedPublication>> prepared;
  std::string failure;
  try {
    prepared.emplace(co_await rt::run_blocking(std::move(job)));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!prepared)
    co_return fail(ClientError::client("native direct publication preparation failed: " + failure));
  if (!*prepared) co_return fail(std::move(prepared->error()));
  LeaseDone done{std::move(**prepared), {}, {}};
  for (const auto& [id, source] : done.prepared.unique_blobs) {
    const std::uint64_t len = std::visit(
        [](const auto& s) -> std::uint64_t {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, Piece>)
            return s.size;
          else
            return s.length;
        },
        source);
    done.requested.push_back(NativeBlobRef{id, len});
  }
  // With 300 unique parts the lease request names the first 256 and leaves 44 for the target
  // batches; with 10 it names all 10.
  const std::size_t named = std::min(done.requested.size(), kLeaseRequestBlobLimit);
  lease.json_body(blobs_body(std::span(done.requested).first(named)));
  auto sent = co_await send_direct_with_retry(client, std::move(lease));
  // A placeholder, since the variable needs a value at once; both branches below replace it.
  Result<NativeDirectUploadLeaseResponse> answer = fail(ClientError::client(""));
  if (sent)
    answer = co_await fetch_native_upload_lease(std::move(*sent));
  else
    answer = fail(std::move(sent.error()));
  if (!answer) {
    // The fallback differs by leaving out the blobs, so when none were named the first error
    // stands.
    if (named == 0) co_return fail(std::move(answer.error()));
    if (!fallback) co_return fail(ClientError::client("direct upload lease request cannot be retried"));
    // A service that cannot take the blobs with the lease still hands one out
    // without them; the targets then come in batches.
    auto again = co_await send_direct_with_retry(client, std::move(*fallback));
    if (!again) co_return fail(std::move(again.error()));
    answer = co_await fetch_native_upload_lease(std::move(*again));
    if (!answer) co_return fail(std::move(answer.error()));
  }
  done.lease = std::move(*answer);
  co_return FirstStep(std::move(done));
}

// Refuses a lease the later steps could not work with, before any further request goes out.
Result<void> check_lease(const NativeDirectUploadLeaseResponse& lease,
                         std::span<const NativePublishMutation> mutations) {
  if (lease.transport != kUploadTransport || lease.checksum_algorithm != kUploadChecksum)
    return fail(ClientError::client("server returned unsupported direct upload transport " +
                                    lease.transport + " with checksum " + lease.checksum_algorithm));
  // A zero target limit would make the batch size in publish_native_changes zero, and its loop
  // over the remaining parts would never advance.
  if (lease.max_targets_per_request == 0 || lease.max_parts_per_file == 0)
    return fail(ClientError::client("server returned a zero direct-upload batching limit"));
  if (lease.max_blob_bytes < PUBLICATION_PART_SIZE)
    return fail(ClientError::client("server direct-upload part limit " +
                                    std::to_string(lease.max_blob_bytes) +
                                    " is smaller than the SDK's " +
                                    std::to_string(PUBLICATION_PART_SIZE) + " byte part size"));
  for (const auto& m : mutations)
    if (auto* put = std::get_if<NativeMutationPut>(&m); put && put->blobs.size() > lease.max_parts_per_file)
      return fail(ClientError::client("native file has " + std::to_string(put->blobs.size()) +
                                      " parts, exceeding the server's " +
                                      std::to_string(lease.max_parts_per_file) + " part limit"));
  return {};
}

rt::awaitable<Result<std::vector<NativeDirectBlobTarget>>> request_targets(
    ArtifactStorageClient client, RequestBuilder request) {
  auto sent = co_await send_direct_with_retry(client, std::move(request));
  if (!sent) co_return fail(std::move(sent.error()));
  auto record = co_await fetch_native_blob_targets(std::move(*sent));
  if (!record) co_return fail(std::move(record.error()));
  co_return std::move(record->targets);
}

// ---- uploads ----------------------------------------------------------------

// A part of a local file streamed in reads of at most 1 MiB and hashed on
// the way: bytes that no longer match the digest recorded while hashing
// fail the upload before its last piece leaves.
class FileRangeBody : public http::BodySource {
 public:
  // Takes ownership of fd, which the destructor closes. blob_id is the expected hex SHA-256 of the
  // range, and changed is shared with upload_part so that it can tell a changed source from a
  // transport error.
  FileRangeBody(int fd, NativeFileRange range, std::string blob_id, std::shared_ptr<bool> changed)
      : fd_(fd), range_(std::move(range)), blob_id_(std::move(blob_id)), changed_(std::move(changed)) {}
  ~FileRangeBody() override { ::close(fd_); }

  http::awaitable<std::expected<std::string, std::string>> next() override {
    co_return read_next();
  }

 private:
  std::expected<std::string, std::string> read_next() {
    // An empty string ends the body. A range of 2.5 MiB gives pieces of 1, 1 and 0.5 MiB, then
    // this.
    if (sent_ == range_.length) return std::string();
    std::string chunk(static_cast<std::size_t>(std::min<std::uint64_t>(range_.length - sent_, kUploadReadSize)), '\0');
    std::size_t got = 0;
    while (got < chunk.size()) {
      // pread may return less than asked, so got advances both the destination and the file
      // position until the piece is full. An interrupted read is repeated; end of file or another
      // error counts as a changed source.
      const ssize_t n = ::pread(fd_, chunk.data() + got, chunk.size() - got,
                                static_cast<off_t>(range_.offset + sent_ + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return changed();
      got += static_cast<std::size_t>(n);
    }
    hasher_.update(chunk);
    sent_ += chunk.size();
    if (sent_ == range_.length) {
      const auto d = hasher_.finish();
      if (codec::hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())) != blob_id_)
        return changed();
    }
    return chunk;
  }

  // Sets the shared flag as well as returning the text, because upload_part goes by the flag when
  // it decides against another attempt.
  std::unexpected<std::string> changed() {
    *changed_ = true;
    return std::unexpected(changed_text(*range_.local_path));
  }

 public:
  // Static because upload_body and upload_part need the same wording without a body object at
  // hand. The path is converted lossily, as a file name need not be valid UTF-8.
  static std::string changed_text(const std::string& path) {
    return "native publication source " + text::to_utf8_lossy(path) + " changed after it was hashed";
  }

 private:
  int fd_;
  NativeFileRange range_;
  std::string blob_id_;
  std::shared_ptr<bool> changed_;
  crypto::Sha256 hasher_;
  std::uint64_t sent_ = 0;
};

// A view into an in-memory write handed out piece by piece, so a part of a
// larger buffer is never copied whole.
class SliceBody : public http::BodySource {
 public:
  explicit SliceBody(Piece piece) : piece_(std::move(piece)) {}
  http::awaitable<std::expected<std::string, std::string>> next() override {
    // Once sent_ equals the piece's size, substr gives an empty view, and the empty string
    // returned ends the body.
    const std::string_view rest = piece_.bytes().substr(sent_);
    const std::string_view chunk = rest.substr(0, kUploadReadSize);
    sent_ += chunk.size();
    co_return std::string(chunk);
  }

 private:
  Piece piece_;
  std::size_t sent_ = 0;
};

struct UploadJob {
  std::string url;
  std::string checksum;
  std::string blob_id;
  NativeBlobSource source;
};

// Builds a fresh body for one attempt, because a streamed body keeps its read position and cannot
// start over.
Result<http::Body> upload_body(const UploadJob& job, const std::shared_ptr<bool>& changed) {
  if (const auto* piece = std::get_if<Piece>(&job.source)) {
    // A piece spanning its whole buffer goes out as that buffer. A 4 MiB piece of a 10 MiB buffer
    // fails this test and is streamed by SliceBody.
    if (piece->offset == 0 && piece->buffer && piece->size == piece->buffer->size())
      return http::Body(piece->buffer);
    return http::Body(http::StreamBody{std::make_shared<SliceBody>(*piece), piece->size});
  }
  const auto& range = std::get<NativeFileRange>(job.source);
  // It was a regular file when hashed; anything else under its name now
  // changed it, and a FIFO would hold the open for ever.
  auto opened = fs::open_regular_file(*range.local_path);
  // A non-zero code is an errno and is reported as an I/O error; a failure with code zero is
  // reported as a changed source.
  if (!opened && opened.error().code != 0)
    return fail(ClientError::io(IoError::from_errno(opened.error().code)));
  if (!opened) return fail(ClientError::client(FileRangeBody::changed_text(*range.local_path)));
  // The descriptor leaves its owner here and belongs to FileRangeBody from then on.
  const int fd = opened->fd.release();
  return http::Body(http::StreamBody{std::make_shared<FileRangeBody>(fd, range, job.blob_id, changed),
                                     range.length});
}

// One part to object storage, repeated by kPartUploadRetry; a file that
// changed under the upload is not sent again.
rt::awaitable<Result<bool>> upload_part(http::Client http, UploadJob job) {
  // attempt counts from 0, so a limit of 3 would end the loop after attempt 2, with no wait behind
  // it. Transport errors and repeatable statuses come round again; other statuses outside 200 to
  // 299 fail at once.
  for (int attempt = 0;; ++attempt) {
    auto changed = std::make_shared<bool>(false);
    auto body = upload_body(job, changed);
    if (!body) co_return fail(std::move(body.error()));
    http::Request request("PUT", job.url, {{"x-amz-checksum-sha256", job.checksum}}, std::move(*body));
    auto sent = co_await http.send_streamed(std::move(request));
    std::optional<std::uint64_t> hint;
    if (!sent) {
      // Tested before the attempt count, as the send error would hide the real cause. Of the
      // bodies built here FileRangeBody alone sets the flag, so the source holds a
      // NativeFileRange.
      if (*changed)
        co_return fail(ClientError::client(
            FileRangeBody::changed_text(*std::get<NativeFileRange>(job.source).local_path)));
      if (attempt + 1 == kPartUploadRetry.attempts)
        co_return fail(ClientError::http(std::move(sent.error())));
    } else {
      const int status = sent->status;
      if (status >= 200 && status <= 299) co_return true;
      Response answer(std::move(*sent));
      if (!is_repeatable_status(status) || attempt + 1 == kPartUploadRetry.attempts)
        co_return fail(ClientError::server(static_cast<std::uint16_t>(status),
                                           co_await response_text_or_empty(std::move(answer))));
      // The hint is taken from the headers before the rest of the answer is discarded, and goes
      // into the wait together with the attempt number.
      hint = retry_after_hint(answer.headers());
      co_await answer.discard();
    }
    if (!co_await rt::sleep(kPartUploadRetry.backoff.wait(static_cast<std::uint64_t>(attempt), hint)))
      co_return fail(ClientError::client("direct upload was cancelled"));
  }
}

}  // namespace

rt::awaitable<Result<NativeDirectPublishResponse>> publish_native_changes(
    NativePublishRequest r) {
  if (auto ok = check_paths(r); !ok) co_return fail(std::move(ok.error()));
  // Tested before has_writes(), because an empty set has no writes either and would go out as a
  // mutations request with nothing in it.
  if (r.changes.empty())
    co_return fail(
        ClientError::client("nothing to publish: no writes, deletions, moves, or copies given"));
  if (!r.changes.has_writes())
    co_return co_await publish_metadata_only(std::move(r));

  auto head = storage_request(r, "GET", "fs/head");
  if (!head) co_return fail(std::move(head.error()));
  auto lease = storage_request(r, "POST", "fs/upload-leases");
  if (!lease) co_return fail(std::move(lease.error()));
  // Copied before prepare_and_lease gives the lease request its JSON body, so this copy names no
  // blobs.
  std::optional<RequestBuilder> fallback(lease->request);
  auto input = std::make_shared<FilesystemChanges>(std::move(r.changes));

  std::optional<std::string> expected_version;
  std::optional<LeaseDone> leased;
  {
    // Neither step needs the other's result, so the head is read while the sources are hashed.
    // They may finish in either order, and the variant tells which one did; after two results
    // without error, leased is set and can be dereferenced below.
    InFlight<FirstStep> first(2);
    first.start(read_head(r.client, std::move(head->request)));
    first.start(prepare_and_lease(r.client, std::move(lease->request), std::move(fallback), input));
    for (int i = 0; i < 2; ++i) {
      auto step = co_await first.next();
      if (!step) co_return fail(std::move(step.error()));
      if (auto* h = std::get_if<HeadDone>(&*step))
        expected_version = std::move(h->snapshot_id);
      else
        leased.emplace(std::move(std::get<LeaseDone>(*step)));
    }
  }
  auto& [prepared, requested, granted] = *leased;
  if (auto ok = check_lease(granted, prepared.mutations); !ok) co_return fail(std::move(ok.error()));

  std::vector<NativeDirectBlobTarget> targets = std::move(granted.targets);
  // These views point at the ids inside targets. They are used up by the next loop, before targets
  // grows and its strings may move.
  std::set<std::string_view> answered;
  for (const auto& t : targets) answered.insert(t.blob_id);
  std::vector<NativeBlobRef> remaining;
  for (const auto& b : requested)
    if (!answered.contains(b.blob_id)) remaining.push_back(b);
  if (!remaining.empty()) {
    const std::string sub_path = "fs/upload-leases/" + encode_path_segment(granted.lease_id) + "/targets";
    // With 300 parts remaining and a limit of 128, the batches hold 128, 128 and 44; a limit above
    // 300 gives one batch.
    const std::size_t batch = static_cast<std::size_t>(
        std::min<std::uint64_t>(granted.max_targets_per_request, remaining.size()));
    // The requests are all built before the first is sent, so a build error leaves nothing in
    // flight.
    std::vector<RequestBuilder> batches;
    for (std::size_t at = 0; at < remaining.size(); at += batch) {
      auto built = storage_request(r, "POST", sub_path);
      if (!built) co_return fail(std::move(built.error()));
      built->request.json_body(
          blobs_body(std::span(remaining).subspan(at, std::min(batch, remaining.size() - at))));
      batches.push_back(std::move(built->request));
    }
    // Starts a further request whenever there is room. Answers join targets in the order they
    // finish, and those after a failure are dropped; the failure that came first is returned once
    // the last batch is done.
    InFlight<std::vector<NativeDirectBlobTarget>> running(kTargetRequestsInFlight);
    std::optional<ClientError> first_failure;
    std::size_t started = 0, finished = 0;
    while (finished < batches.size()) {
      while (started < batches.size() && !running.full())
        running.start(request_targets(r.client, std::move(batches[started++])));
      auto got = co_await running.next();
      ++finished;
      if (!got) {
        if (!first_failure) first_failure = std::move(got.error());
      } else if (!first_failure) {
        for (auto& t : *got) targets.push_back(std::move(t));
      }
    }
    if (first_failure) co_return fail(std::move(*first_failure));
  }
  // Covers the full list, whichever request a target came from. The loop below dereferences url
  // and checksum and looks the id up with at(), so it leans on this check.
  if (auto ok = check_native_blob_targets(requested, targets); !ok) co_return fail(std::move(ok.error()));

  // Parts already present are left out of both lists: they need no PUT, and the publish body names
  // as uploads just the parts sent now.
  std::vector<NativeBlobRef> uploads;
  std::vector<UploadJob> jobs;
  for (const auto& t : targets) {
    if (t.already_present) continue;
    uploads.push_back(NativeBlobRef{t.blob_id, t.logical_len});
    jobs.push_back(UploadJob{*t.url, *t.checksum_sha256, t.blob_id,
                             prepared.unique_blobs.at(t.blob_id)});
  }
  {
    // The publish request is built after this scope, so by then every job has finished and none
    // has failed.
    InFlight<bool> running(kUploadsInFlight);
    std::optional<ClientError> first_failure;
    std::size_t started = 0, finished = 0;
    while (finished < jobs.size()) {
      while (started < jobs.size() && !running.full())
        running.start(upload_part(r.client.http, std::move(jobs[started++])));
      auto got = co_await running.next();
      ++finished;
      if (!got && !first_failure) first_failure = std::move(got.error());
    }
    if (first_failure) co_return fail(std::move(*first_failure));
  }

  auto publish = storage_request(r, "POST", "fs/publish");
  if (!publish) co_return fail(std::move(publish.error()));
  // States the snapshot id read at the start, so the request tells which version the head was at
  // when the publication began.
  NativePublishBody body{r.operation_id,    r.message,          std::move(expected_version),
                         granted.lease_id, std::move(uploads), std::move(prepared.mutations)};
  publish->request.json_body(json::to_string(body));
  auto sent = co_await send_direct_with_retry(r.client, std::move(publish->request));
  if (!sent) co_return fail(std::move(sent.error()));
  co_return co_await fetch_native_publish_result(std::move(*sent));
}

}  // namespace cloud::sdk
