// Small files in one binary body per batch: per file its token, size, chunk
// count and chunk blocks; the service answers each token with the blob id it
// computed from the bytes it received.
#include <map>

#include "artifact_storage/ingest/ingest_retry.h"
#include "artifact_storage/ingest/push_engine.h"
#include "artifact_storage/ingest/source_reads.h"
#include "artifact_storage/repo_request.h"
#include "artifact_storage/storage_answers.h"

namespace cloud::sdk {

namespace {

// Appends the low `bytes` bytes of v, highest first: 300 in 2 bytes becomes 0x01 0x2c. Higher bits
// are dropped, so the value must fit the width.
void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A mid-token run of 38 spaces is the service's own message layout.
std::string mismatch_message(const std::string& token, const std::string& theirs, const std::string& ours) {
  return "server hashed " + token + " to " + theirs + " but the client" + std::string(38, ' ') +
         "computed " + ours + "; was the file modified mid-push?";
}

// Makes one attempt. The request is built anew on each call because sending moves it away, while
// the body is only shared and stays usable for the next attempt.
rt::awaitable<Result<BatchUploadRespWire>> send_batch_once(const RepoTarget& target, const std::string& sub_path,
                                                           const std::shared_ptr<const std::string>& body) {
  auto req = build_repo_request(target.client, "PUT", target.project_id, target.repo, sub_path,
                                target.username, target.token.view());
  if (!req) co_return std::unexpected(std::move(req.error()));
  req->request.body(body);
  auto answer = co_await send_storage_request(target.client.http, std::move(req->request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return co_await read_record_answer<BatchUploadRespWire>(std::move(*answer), &read_batch_upload_resp_wire);
}

}  // namespace

std::uint64_t batch_file_cost(std::string_view token, const std::vector<ChunkRecord>& chunks) {
  // The 14 is the 2-byte token length, 8-byte size and 4-byte chunk count; the 36 below is a
  // 32-byte digest plus a 4-byte length. A 10-byte token with one 100-byte chunk costs 24 + 136 =
  // 160. This must stay in step with the writes in upload_small_file_batch.
  std::uint64_t cost = token.size() + 14;
  for (const auto& c : chunks) cost += 36 + std::uint64_t{c.length};
  return cost;
}

rt::awaitable<Result<SentCounts>> upload_small_file_batch(std::shared_ptr<const RepoTarget> target,
                                                          std::string session_id,
                                                          std::vector<BatchFile> batch) {
  auto body = std::make_shared<std::string>();
  SentCounts counts;
  try {
    std::uint64_t total = 0;
    for (const auto& f : batch) total += batch_file_cost(f.token, f.chunks);
    // Reserving the summed cost up front means the appends and resizes below need not reallocate
    // and copy a growing body.
    body->reserve(total);
    for (const auto& f : batch) {
      std::uint64_t size = 0;
      for (const auto& c : f.chunks) size += c.length;
      // The token length goes first and the token itself only after the three fixed-width numbers.
      // A file without chunks still gets this header, with size and count 0.
      put_be(*body, f.token.size(), 2);
      put_be(*body, size, 8);
      put_be(*body, f.chunks.size(), 4);
      body->append(f.token);
      auto reader = open_push_source(f.source);
      if (!reader) co_return std::unexpected(std::move(reader.error()));
      std::uint64_t offset = 0;
      for (const auto& c : f.chunks) {
        body->append(reinterpret_cast<const char*>(c.digest.data()), c.digest.size());
        put_be(*body, c.length, 4);
        // Grows the body first and reads straight into the new space, avoiding a second buffer.
        // The offset is kept rather than a pointer, since a resize may move the data.
        const std::size_t at = body->size();
        body->resize(at + c.length);
        // The reader is never rewound, so chunks must be listed in file order without gaps. An
        // error here ends the whole batch before anything is sent.
        auto read = read_checked_chunk(*reader, c, body->data() + at, f.path, offset);
        if (!read) co_return std::unexpected(std::move(read.error()));
        offset += c.length;
        ++counts.chunks;
        counts.bytes += c.length;
      }
    }
  } catch (const std::bad_alloc&) {
    co_return std::unexpected(ClientError::client("out of memory building a small-file batch body"));
  }
  const std::string sub_path = ingest_session_path(session_id, "files");
  std::shared_ptr<const std::string> shared = std::move(body);
  const RepoTarget& t = *target;
  // Captures locals by reference, which holds because this coroutine awaits the retries and so
  // keeps its frame alive. Each attempt sends the same bytes.
  auto attempt1 = [&] { return send_batch_once(t, sub_path, shared); };
  auto answer = co_await retry_ingest_request(attempt1);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  std::map<std::string, std::string> answered;
  // Keyed by token, so the answer's order does not matter; if a token is repeated, the last entry
  // wins, and tokens not in the batch are ignored.
  for (auto& f : answer->files) answered[f.token] = std::move(f.oid);
  for (const auto& f : batch) {
    auto it = answered.find(f.token);
    if (it == answered.end())
      co_return std::unexpected(ClientError::client("batch upload response is missing token " + f.token));
    if (it->second != f.blob_id)
      co_return std::unexpected(ClientError::client(mismatch_message(f.token, it->second, f.blob_id)));
  }
  // Counts cover chunk contents only, not tokens, digests or length fields, and are returned only
  // once every blob id has matched.
  co_return counts;
}

}  // namespace cloud::sdk
