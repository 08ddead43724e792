// The push engine, phase by phase: inputs, session, hashing, missing query,
// plan, uploads, file entries, then the commit (followed through its job) or
// the checkpoint.
#include "artifact_storage/ingest/push_engine.h"

#include <sched.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "artifact_storage/ingest/in_flight.h"
#include "artifact_storage/ingest/ingest_retry.h"
#include "artifact_storage/ingest/push_source.h"
#include "artifact_storage/ingest/source_reads.h"
#include "artifact_storage/repo_request.h"
#include "artifact_storage/storage_writers.h"
#include "foundation/codec/hex.h"
#include "foundation/text/ascii.h"
#include "foundation/text/quoted.h"
#include "foundation/text/utf8.h"

namespace cloud::sdk {

namespace {

using Digest = std::array<std::uint8_t, 32>;
using Clock = std::chrono::steady_clock;

// Sizes of a chunk record are 32-bit: no file at or above this is ever small.
constexpr std::uint64_t kChunkLengthLimit = 1ull << 32;
// Size of the stack buffer that receives compressed output; a longer frame is collected over
// several rounds in FrameEncoder::encode.
constexpr std::size_t kZstdOutBuffer = 32768;
constexpr int kZstdLevel = 3;
// Least time between two Hashing reports, so that a push of many tiny files does not call the
// listener once per file.
constexpr auto kHashingReportGap = std::chrono::milliseconds(100);

std::string hex_of(const Digest& d) {
  return codec::hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Both the holder and the callable inside it are tested, so a push without a listener simply drops
// its reports.
void report(const PushOptions& o, PushProgress p) {
  if (o.on_progress && *o.on_progress) (*o.on_progress)(p);
}

bool is_lower_hex(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Unlike is_lower_hex this also takes capitals; it relies on hex_digit_value being negative for a
// character that is not a digit.
bool is_any_hex(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return codec::hex_digit_value(static_cast<unsigned char>(c)) >= 0;
         });
}

// Borrows the trace id of a freshly made traceparent as the random value; that traceparent is not
// used for a request.
std::string random_idempotency_key() { return make_traceparent().trace_id; }

// The decoder's reasons for a missing digest that is not 64 hex digits.
std::optional<std::string> bad_hash_reason(std::string_view s) {
  // The order of the tests decides the message: 63 characters give "Odd number of digits", 62 give
  // "Invalid string length", and only a text of exactly 64 is searched for a bad character.
  if (s.size() % 2) return "Odd number of digits";
  if (s.size() != 64) return "Invalid string length";
  for (std::size_t i = 0; i < s.size(); ++i)
    if (codec::hex_digit_value(static_cast<unsigned char>(s[i])) < 0) {
      // The decoder works on bytes: the offending byte is shown as the
      // character of its value, as a character literal (a single quote
      // escaped, a double quote not).
      const auto byte = static_cast<unsigned char>(s[i]);
      std::string ch;
      if (byte == '\'') {
        ch = "'\\''";
      } else if (byte == '"') {
        ch = "'\"'";
      } else {
        std::string utf8;
        text::append_utf8(utf8, byte);
        ch = text::quoted(utf8);
        ch.front() = '\'';
        ch.back() = '\'';
      }
      return "Invalid character " + ch + " at position " + std::to_string(i);
    }
  return std::nullopt;
}

// The input must already have passed bad_hash_reason, since neither length nor digits are checked
// here. Each pair makes one byte, high digit first: "1f" gives 1 * 16 + 15 = 31.
Digest decode_digest(std::string_view s) {
  Digest d{};
  for (std::size_t i = 0; i < 32; ++i)
    d[i] = static_cast<std::uint8_t>(codec::hex_digit_value(static_cast<unsigned char>(s[2 * i])) * 16 +
                                     codec::hex_digit_value(static_cast<unsigned char>(s[2 * i + 1])));
  return d;
}

Result<void> check_inputs(std::vector<PushFile>& files, const PushOptions& o,
                          const std::optional<WorkspaceCheckpointOptions>& cp) {
  // Prefix and path are each checked before they are joined, so the result is canonical as well:
  // "a/b" and "c.txt" become "a/b/c.txt". The files are changed in place, and later phases see
  // only the joined path. Without a prefix the paths pass through untouched.
  if (o.path_prefix) {
    if (auto r = check_repo_relative_path(*o.path_prefix, "path prefix"); !r) return r;
    for (auto& f : files) {
      if (auto r = check_repo_relative_path(f.path, "push path"); !r) return r;
      f.path = *o.path_prefix + "/" + f.path;
    }
  }
  if (o.workspace_snapshot && cp)
    return std::unexpected(ClientError::client("workspace_snapshot and workspace_checkpoint are mutually exclusive"));
  if (cp) {
    if (!is_lower_hex(cp->workspace_id, 40))
      return std::unexpected(ClientError::client(
          "workspace checkpoint id must be a 40-character lowercase hex id, got " + text::quoted(cp->workspace_id)));
    if (cp->generation == 0)
      return std::unexpected(ClientError::client("workspace checkpoint generation must be greater than zero"));
    if (cp->checkpoint_id.empty() || cp->checkpoint_id.size() > 128)
      return std::unexpected(ClientError::client("workspace checkpoint idempotency id must contain 1..128 bytes"));
    // finish_checkpoint dereferences the base without testing it, so this check has to stay ahead
    // of that step.
    if (!o.base || !is_any_hex(*o.base, 40))
      return std::unexpected(ClientError::client("workspace checkpoint requires a 40-hex base commit"));
  }
  return {};
}

// ---- per-push state -------------------------------------------------------

struct Push {
  // State of one push, owned by the frame of push_workspace and passed by reference from phase to
  // phase. Each phase fills what the next one reads: session, then files, then missing, then the
  // plan, then the counters.
  std::shared_ptr<const RepoTarget> target;
  PushOptions options;
  std::optional<WorkspaceCheckpointOptions> checkpoint;
  IngestSessionWire session;
  std::uint64_t small_limit = 0;  // a file is small below this; 0: none is
  std::vector<HashedFile> files;
  std::set<Digest> missing;
  // tokens and whole run parallel to files: entry i describes files[i]. plan sizes both, so they
  // are empty before it runs.
  std::vector<std::optional<std::string>> tokens;
  std::vector<bool> whole;
  // Both lists hold indices into files, so files must not be reordered or shortened once plan has
  // run.
  std::vector<std::size_t> batch_list;
  std::vector<std::size_t> stream_list;
  std::uint64_t chunks_uploaded = 0;
  std::uint64_t bytes_uploaded = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t chunks_total = 0;

  bool has_feature(std::string_view name) const {
    return std::find(session.features.begin(), session.features.end(), name) != session.features.end();
  }
  bool is_small_size(std::uint64_t size) const { return small_limit != 0 && size < small_limit; }
  // Reports carry running totals, not the amount just added.
  void add_uploaded(std::uint64_t chunks, std::uint64_t bytes) {
    chunks_uploaded += chunks;
    bytes_uploaded += bytes;
    report(options, push_progress::Uploaded{chunks_uploaded, bytes_uploaded});
  }
};

// ---- hashing --------------------------------------------------------------

// A job's outcome under its file's index: failures too wait their turn, so
// the push ends with the first failure in file order.
struct Indexed {
  std::size_t index = 0;
  Result<HashedFile> file;
};

// Takes index and job by value, because the coroutine outlives the loop turn that started it. An
// exception becomes a failed result under the same index, so hash_all can still place it in file
// order.
rt::awaitable<Result<Indexed>> hash_task(std::size_t index, HashJob job) {
  try {
    auto work = [job = std::move(job)]() mutable { return hash_and_chunk_source(std::move(job)); };
    auto r = co_await rt::run_blocking(std::move(work));
    co_return Indexed{index, std::move(r)};
  } catch (const std::exception& e) {
    co_return Indexed{index, std::unexpected(ClientError::client(std::string("chunking task failed: ") + e.what()))};
  }
}

// A record that needs no hashing job, or the job of a file.
Result<std::variant<HashedFile, HashJob>> prepare_file(const Push& p, PushFile f) {
  // Deletion is tested first, so a deleted file is never opened or measured, and a known oid on it
  // is neither validated nor marked.
  if (f.delete_) {
    HashedFile h;
    h.path = std::move(f.path);
    h.source = std::move(f.source);
    h.mode = f.mode;
    h.delete_ = true;
    return h;
  }
  if (auto* known = std::get_if<PushSourceKnownOid>(&f.source)) {
    // The oid is lowered before the check, so capitals are accepted and the stored blob_id is
    // always lower case.
    std::string oid = text::ascii_lower(known->oid);
    if (!is_lower_hex(oid, 40))
      return std::unexpected(ClientError::client("known oid for " + text::quoted(f.path) +
                                                 " is not a 40-hex git oid: " + text::quoted(oid)));
    HashedFile h;
    h.path = std::move(f.path);
    h.blob_id = oid;
    h.source = std::move(f.source);
    h.mode = f.mode;
    h.known_oid = true;
    return h;
  }
  std::uint64_t size = 0;
  if (auto* b = std::get_if<PushSourceBytes>(&f.source)) {
    // A null buffer counts as an empty file.
    size = b->bytes ? b->bytes->size() : 0;
  } else {
    const std::string& path = std::holds_alternative<PushSourceFile>(f.source)
                                  ? std::get<PushSourceFile>(f.source).path
                                  : std::get<PushSourceResume>(f.source).path;
    // The error_code overload keeps a vanished or unreadable file from throwing; it becomes an Io
    // error for this file.
    std::error_code ec;
    size = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected(ClientError::io(IoError::from_errno(ec.value())));
  }
  const bool small = p.is_small_size(size);
  if (auto* resume = std::get_if<PushSourceResume>(&f.source)) {
    // The known chunks are a usable head start only if they fit the file as it is now. With 300
    // known bytes and a current size of 200 the file has shrunk, so it is hashed from the
    // beginning as a plain file. Small files and empty lists take the same way.
    std::uint64_t known = 0;
    for (const auto& c : resume->known) known += c.length;
    if (small || resume->known.empty() || known > size) f.source = PushSourceFile{resume->path};
  }
  HashJob job;
  job.path = std::move(f.path);
  job.source = std::move(f.source);
  job.mode = f.mode;
  job.min_size = p.session.cdc_min_bytes;
  job.avg_size = p.session.cdc_avg_bytes;
  job.max_size = p.session.cdc_max_bytes;
  job.whole_file = small;
  return job;
}

rt::awaitable<Result<void>> hash_all(Push& p, std::vector<PushFile> inputs) {
  const std::size_t n = inputs.size();
  // One slot per input. Jobs finish in arbitrary order and land in their slot, while next_take
  // moves over the slots strictly from the front, which gives p.files the input order.
  std::vector<std::optional<Result<HashedFile>>> done(n);
  InFlight<Indexed> jobs(push_hashing_jobs());
  std::size_t next_start = 0, next_take = 0;
  bool start_more = true;  // no file is started after one that failed to start
  std::uint64_t bytes = 0;
  auto last_report = Clock::now();
  while (next_take < n) {
    // Start within a window of the files not yet taken, so results are taken in order.
    while (start_more && next_start < n && next_start < next_take + jobs.limit() && !jobs.full()) {
      auto prepared = prepare_file(p, std::move(inputs[next_start]));
      if (!prepared) {
        // The failure waits in its slot instead of ending the push at once, because an earlier
        // file may still be hashing and may fail too; that earlier failure must win.
        done[next_start] = std::unexpected(std::move(prepared.error()));
        start_more = false;
      } else if (auto* h = std::get_if<HashedFile>(&*prepared)) {
        done[next_start] = std::move(*h);
      } else {
        jobs.start(hash_task(next_start, std::move(std::get<HashJob>(*prepared))));
      }
      ++next_start;
    }
    while (next_take < n && done[next_take]) {
      // The slot is known to be filled here, so the first star opens the optional and the second
      // the result.
      if (!*done[next_take]) co_return std::unexpected(std::move(done[next_take]->error()));
      HashedFile& h = **done[next_take];
      bytes += h.size();
      p.files.push_back(std::move(h));
      // Emptying the slot frees the record's leftovers; the loop does not come back to it.
      done[next_take].reset();
      ++next_take;
      if (Clock::now() - last_report >= kHashingReportGap) {
        last_report = Clock::now();
        report(p.options, push_progress::Hashing{next_take, n, bytes});
      }
    }
    if (next_take >= n) break;
    // With nothing running there is no completion to wait for. This happens when the window held
    // only ready records, such as deletions; going round again starts the next files. With a limit
    // of 4 and next_take at 10, files 10 to 13 may be started.
    if (jobs.running() == 0) continue;
    auto r = co_await jobs.next();
    if (!r) co_return std::unexpected(std::move(r.error()));
    done[r->index] = std::move(r->file);
  }
  co_return Result<void>{};
}

// ---- missing query and plan -------------------------------------------------

bool counts_as_small(const Push& p, const HashedFile& h) {
  // Judges by the size recorded during hashing, whereas prepare_file used the size from before the
  // read. Deletions and known oids have no content to send, so they are not small files.
  return !h.delete_ && !h.known_oid && p.is_small_size(h.size());
}

rt::awaitable<Result<void>> query_missing(Push& p) {
  // The set asks for each digest once, however many files share it. Small files are left out
  // because plan sends them whole whatever the server already has.
  std::set<Digest> asked;
  for (const auto& h : p.files)
    if (!counts_as_small(p, h))
      for (const auto& c : h.chunks) asked.insert(c.digest);
  std::vector<std::string> list;
  list.reserve(asked.size());
  for (const auto& d : asked) list.push_back(hex_of(d));
  // At least one per query, since a step of zero would never end the loop. With 2500 digests and a
  // limit of 1000 the queries carry 1000, 1000 and 500.
  const std::size_t per = std::max<std::uint64_t>(p.session.max_hashes_per_query, 1);
  for (std::size_t at = 0; at < list.size(); at += per) {
    std::span<const std::string> batch(list.data() + at, std::min(per, list.size() - at));
    const RepoTarget& t = *p.target;
    const std::string& sid = p.session.session_id;
    auto attempt1 = [&] { return query_missing_chunks(t, sid, batch); };
    auto answer = co_await retry_ingest_request(attempt1);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    for (const auto& text : answer->missing) {
      // The text is validated before decode_digest, which would turn bad digits into a wrong
      // digest without noticing.
      if (auto reason = bad_hash_reason(text))
        co_return std::unexpected(ClientError::client("bad hash from server: " + *reason));
      p.missing.insert(decode_digest(text));
    }
  }
  report(p.options, push_progress::Missing{p.missing.size(), list.size()});
  co_return Result<void>{};
}

// Decides for each file whether it goes up whole or only by its missing chunks. Whole files get a
// token and a place in the batch or stream list; whatever is left unmarked is picked up by
// upload_loose. It must run after query_missing, as the choice depends on p.missing.
void plan(Push& p) {
  const std::size_t n = p.files.size();
  p.tokens.assign(n, std::nullopt);
  p.whole.assign(n, false);
  std::map<std::string, std::string> token_of_blob;
  // A zero limit from the server closes batching, and small files then go through the streams.
  // upload_batches relies on this: its file limit is never zero when it has work.
  const bool batches_open = p.has_feature("batch_files") && p.session.small_file_max_bytes != 0 &&
                            p.session.max_batch_files != 0;
  for (std::size_t i = 0; i < n; ++i) {
    const HashedFile& h = p.files[i];
    if (h.delete_ || h.known_oid || h.chunks.empty() || std::holds_alternative<PushSourceResume>(h.source))
      continue;
    bool whole = counts_as_small(p, h);
    if (!whole) {
      std::uint64_t missing_bytes = 0;
      for (const auto& c : h.chunks)
        if (p.missing.count(c.digest)) missing_bytes += c.length;
      // A larger file goes whole once at least half of its bytes are missing: of 100 bytes, 50
      // missing gives 2 * 50 >= 100 and sends it whole, 49 does not. A chunk that occurs twice in
      // the file is counted twice, matching its share of the size.
      whole = 2 * missing_bytes >= h.size();
    }
    if (!whole) continue;
    p.whole[i] = true;
    // Files with equal content share one token, and only the first of them is queued for upload.
    // The others still get the token, so their entries can refer to that upload.
    auto [it, fresh] = token_of_blob.try_emplace(h.blob_id);
    if (fresh) {
      Digest first = h.chunks.front().digest;
      // The index makes the token unique within the push. For file 3 it is "f3-" followed by the
      // first 16 hex digits of its first chunk's digest.
      it->second = "f" + std::to_string(i) + "-" + hex_of(first).substr(0, 16);
      (batches_open && counts_as_small(p, h) ? p.batch_list : p.stream_list).push_back(i);
    }
    p.tokens[i] = it->second;
  }
}

// ---- uploads ----------------------------------------------------------------

rt::awaitable<Result<void>> upload_batches(Push& p) {
  if (p.batch_list.empty()) co_return Result<void>{};
  InFlight<SentCounts> running(kMaxBatchesInFlight);
  std::vector<BatchFile> current;
  std::uint64_t cost = 0;
  // The lambdas capture by reference and are coroutines, so the closures must stay alive while a
  // call is suspended. Named locals do; a temporary closure would not.
  auto drain_one = [&]() -> rt::awaitable<Result<void>> {
    auto r = co_await running.next();
    if (!r) co_return std::unexpected(std::move(r.error()));
    p.add_uploaded(r->chunks, r->bytes);
    co_return Result<void>{};
  };
  auto close_batch = [&]() -> rt::awaitable<Result<void>> {
    if (current.empty()) co_return Result<void>{};
    // Waits for one running batch only when there is no free place, which bounds how many bodies
    // are under way.
    if (running.full()) {
      auto r = co_await drain_one();
      if (!r) co_return r;
    }
    running.start(upload_small_file_batch(p.target, p.session.session_id, std::move(current)));
    // A moved-from vector has no promised content, so it is cleared before it is filled again.
    current.clear();
    cost = 0;
    co_return Result<void>{};
  };
  for (std::size_t i : p.batch_list) {
    const HashedFile& h = p.files[i];
    const std::uint64_t c = batch_file_cost(*p.tokens[i], h.chunks);
    // The batch is closed before the file that would overfill it. A file costing more than the
    // limit by itself still goes, alone, because an empty batch is never closed. With a limit of
    // two files, five cheap files travel as 2, 2 and 1.
    if (!current.empty() && (cost + c > kBatchBodyLimit || current.size() >= p.session.max_batch_files)) {
      auto r = co_await close_batch();
      if (!r) co_return r;
    }
    current.push_back(BatchFile{*p.tokens[i], h.blob_id, h.path, h.chunks, h.source});
    cost += c;
  }
  // The last batch is usually not full, so it has to be sent explicitly before the running ones
  // are drained.
  if (auto r = co_await close_batch(); !r) co_return r;
  while (running.running() > 0)
    if (auto r = co_await drain_one(); !r) co_return r;
  co_return Result<void>{};
}

struct StreamJob {
  // Owns copies of the file's record and shares the target, so a running task does not refer back
  // into Push.
  std::shared_ptr<const RepoTarget> target;
  std::string session_id;
  std::string token;
  std::string path;
  std::vector<ChunkRecord> chunks;
  PushSource source;
  std::uint64_t budget = 0;
};

// Sends one file as a sequence of bodies. Each flush is awaited before the next body is begun, so
// the bodies of a file go out in order; parallel work happens between files, in upload_streams.
rt::awaitable<Result<SentCounts>> stream_whole_file(StreamJob job) {
  try {
    auto reader = open_push_source(job.source);
    if (!reader) co_return std::unexpected(std::move(reader.error()));
    std::uint64_t total = 0;
    for (const auto& c : job.chunks) total += c.length;
    SentCounts counts;
    std::uint64_t sent = 0;  // data bytes of this file in earlier bodies
    std::uint64_t offset = 0;
    auto body = std::make_shared<std::string>();
    std::uint64_t in_body = 0;
    auto flush = [&]() -> rt::awaitable<Result<void>> {
      // The context names the file's token, its total data bytes and the data bytes sent earlier.
      // Frame headers are not counted in either number.
      ChunkUpload up{job.target, job.session_id, std::move(body), ChunkFileContext{job.token, total, sent}};
      auto r = co_await upload_chunks(std::move(up));
      if (!r) co_return r;
      sent += in_body;
      in_body = 0;
      body = std::make_shared<std::string>();
      co_return Result<void>{};
    };
    for (const auto& c : job.chunks) {
      // Each frame is a 32-byte digest, a 4-byte length and the chunk's data. The body is grown
      // first and the chunk read straight into it, which avoids a second buffer.
      const std::size_t at = body->size();
      body->resize(at + 36);
      std::copy(c.digest.begin(), c.digest.end(), body->begin() + static_cast<std::ptrdiff_t>(at));
      // Big-endian, highest byte first: a length of 65536 is written as 00 01 00 00.
      for (int i = 0; i < 4; ++i) (*body)[at + 32 + i] = static_cast<char>((c.length >> (24 - 8 * i)) & 0xff);
      body->resize(at + 36 + c.length);
      auto read = read_checked_chunk(*reader, c, body->data() + at + 36, job.path, offset);
      if (!read) co_return std::unexpected(std::move(read.error()));
      offset += c.length;
      in_body += c.length;
      ++counts.chunks;
      counts.bytes += c.length;
      // The test comes after the frame is added, so a body may pass the budget by part of a frame.
      // With a budget of 100 and three 50-byte chunks, frames are 86 bytes: the second brings the
      // body to 172 and it is flushed, and the third follows in a body whose context says 100
      // bytes sent.
      if (body->size() >= job.budget)
        if (auto r = co_await flush(); !r) co_return std::unexpected(std::move(r.error()));
    }
    if (!body->empty())
      if (auto r = co_await flush(); !r) co_return std::unexpected(std::move(r.error()));
    co_return counts;
  } catch (const std::bad_alloc&) {
    co_return std::unexpected(ClientError::client("out of memory building a chunk upload body"));
  }
}

rt::awaitable<Result<void>> upload_streams(Push& p) {
  InFlight<SentCounts> running(kMaxStreamsInFlight);
  for (std::size_t i : p.stream_list) {
    // Taking one result before starting the next keeps the number of open files and bodies within
    // the limit. The file record is copied into the job only once there is room.
    if (running.full()) {
      auto r = co_await running.next();
      if (!r) co_return std::unexpected(std::move(r.error()));
      p.add_uploaded(r->chunks, r->bytes);
    }
    const HashedFile& h = p.files[i];
    running.start(stream_whole_file(StreamJob{p.target, p.session.session_id, *p.tokens[i], h.path, h.chunks,
                                              h.source, std::max<std::uint64_t>(p.options.upload_budget, 1)}));
  }
  while (running.running() > 0) {
    auto r = co_await running.next();
    if (!r) co_return std::unexpected(std::move(r.error()));
    p.add_uploaded(r->chunks, r->bytes);
  }
  co_return Result<void>{};
}

// One complete zstd frame per chunk, so each decodes alone from its offset.
class FrameEncoder {
 public:
  FrameEncoder() : ctx_(ZSTD_createCCtx()) {
    // Allocation failure is thrown, since a constructor cannot return a Result; push_workspace
    // turns it into a client error.
    if (!ctx_) throw std::bad_alloc();
  }
  ~FrameEncoder() { ZSTD_freeCCtx(ctx_); }
  FrameEncoder(const FrameEncoder&) = delete;
  FrameEncoder& operator=(const FrameEncoder&) = delete;

  Result<void> encode(std::string_view raw, std::string& out) {
    // Starts a new frame on the same context. A session reset keeps the parameters and drops any
    // unfinished frame.
    ZSTD_CCtx_reset(ctx_, ZSTD_reset_session_only);
    if (auto e = ZSTD_CCtx_setParameter(ctx_, ZSTD_c_compressionLevel, kZstdLevel); ZSTD_isError(e))
      return fail(e);
    // Tells zstd the exact input size before compression starts, so it can record the size in the
    // frame header.
    ZSTD_CCtx_setPledgedSrcSize(ctx_, raw.size());
    ZSTD_inBuffer in{raw.data(), raw.size(), 0};
    char buf[kZstdOutBuffer];
    for (;;) {
      ZSTD_outBuffer o{buf, sizeof buf, 0};
      // ZSTD_e_end returns how much is still to be flushed, so zero means the frame is complete.
      // Any other value that is not an error calls for another round with an empty output buffer.
      const std::size_t left = ZSTD_compressStream2(ctx_, &o, &in, ZSTD_e_end);
      if (ZSTD_isError(left)) return fail(left);
      out.append(buf, o.pos);
      if (left == 0) return {};
    }
  }

 private:
  static Result<void> fail(std::size_t code) {
    return std::unexpected(ClientError::client(std::string("zstd encode: ") + ZSTD_getErrorName(code)));
  }
  ZSTD_CCtx* ctx_;
};

// Loose chunks walked in file order: each needed chunk once, from the first
// file that holds it; `emit` appends it to the body being built.
template <class Emit>
rt::awaitable<Result<void>> walk_loose_chunks(Push& p, std::set<Digest>& needed, Emit& emit) {
  // One buffer serves all chunks, so the view handed to emit is valid only until emit finishes;
  // emit must copy or compress the bytes before it returns.
  std::string scratch;
  for (const HashedFile& h : p.files) {
    if (needed.empty()) break;
    if (h.chunks.empty()) continue;
    auto reader = open_push_source(h.source);
    if (!reader) co_return std::unexpected(std::move(reader.error()));
    std::uint64_t offset = 0;
    for (const auto& c : h.chunks) {
      // Erasing doubles as the test: a result of 0 means the chunk is not needed or was already
      // emitted. It must still be skipped, so that the reader stands at the start of the next
      // chunk.
      if (needed.erase(c.digest) == 0) {
        if (auto r = skip_push_source(*reader, c.length); !r) co_return r;
      } else {
        scratch.resize(c.length);
        auto read = read_checked_chunk(*reader, c, scratch.data(), h.path, offset);
        if (!read) co_return read;
        if (auto r = co_await emit(c, std::string_view(scratch)); !r) co_return r;
      }
      offset += c.length;
    }
  }
  co_return Result<void>{};
}

rt::awaitable<Result<void>> upload_loose(Push& p) {
  // std::vector<bool> packs its flags into bits and cannot be viewed as a span of bool, so they
  // are copied into a real array.
  auto whole_flags = std::make_unique<bool[]>(p.whole.size());
  for (std::size_t i = 0; i < p.whole.size(); ++i) whole_flags[i] = p.whole[i];
  std::set<Digest> needed = collect_missing_chunk_records(
      p.files, std::span<const bool>(whole_flags.get(), p.whole.size()), p.missing);
  if (needed.empty()) co_return Result<void>{};
  const RepoTarget& t = *p.target;
  const std::string& sid = p.session.session_id;
  // The first staging request also serves as the probe: success selects packs, a 404 or 405
  // selects plain chunk bodies, and any other failure ends the push.
  auto attempt2 = [&] { return open_staging_pack(t, sid); };
  auto probe = co_await retry_ingest_request(attempt2);
  const std::uint64_t budget = std::max<std::uint64_t>(p.options.upload_budget, 1);
  InFlight<SentCounts> running(kMaxLooseUploadsInFlight);
  // Chunk bodies count once accepted; pack chunks count as they are packed.
  const bool count_on_completion = !probe;
  auto take_one = [&]() -> rt::awaitable<Result<void>> {
    auto r = co_await running.next();
    if (!r) co_return std::unexpected(std::move(r.error()));
    // In pack mode the chunks were already counted in add_packed, so adding them here would count
    // them twice.
    if (count_on_completion) p.add_uploaded(r->chunks, r->bytes);
    co_return Result<void>{};
  };
  auto make_room = [&]() -> rt::awaitable<Result<void>> {
    if (!running.full()) co_return Result<void>{};
    co_return co_await take_one();
  };

  if (!probe) {
    const auto status = probe.error().server_status();
    if (!(status == 404 || status == 405)) co_return std::unexpected(std::move(probe.error()));
    // No staging: plain chunk upload bodies.
    auto body = std::make_shared<std::string>();
    SentCounts in_body;
    auto send = [&]() -> rt::awaitable<Result<void>> {
      // Room is made while the body is still owned here, so at most one finished body waits
      // besides those being sent.
      if (auto r = co_await make_room(); !r) co_return r;
      SentCounts counts = in_body;
      ChunkUpload up{p.target, sid, std::move(body), std::nullopt};
      // The lambda has no captures and takes its data as parameters, because parameters are kept
      // in the coroutine's frame. The closure itself is a temporary that is gone before the upload
      // ends, and captures would go with it.
      running.start([](ChunkUpload up, SentCounts counts) -> rt::awaitable<Result<SentCounts>> {
        auto r = co_await upload_chunks(std::move(up));
        if (!r) co_return std::unexpected(std::move(r.error()));
        co_return counts;
      }(std::move(up), counts));
      // The old body now belongs to the upload, so a new one is needed before the next frame is
      // appended.
      body = std::make_shared<std::string>();
      in_body = {};
      co_return Result<void>{};
    };
    auto add_frame = [&](const ChunkRecord& c, std::string_view bytes) -> rt::awaitable<Result<void>> {
      append_chunk_frame(*body, c.digest, bytes);
      ++in_body.chunks;
      in_body.bytes += c.length;
      if (body->size() >= budget) co_return co_await send();
      co_return Result<void>{};
    };
    auto walked = co_await walk_loose_chunks(p, needed, add_frame);
    if (!walked) co_return walked;
    if (!body->empty())
      if (auto r = co_await send(); !r) co_return r;
  } else {
    // The staging area opened by the probe is kept for the first pack instead of being wasted;
    // each later pack opens its own in send.
    std::optional<IngestStagingWire> kept = std::move(*probe);
    FrameEncoder encoder;
    auto pack = std::make_shared<std::string>();
    std::vector<StagedPackEntry> entries;
    SentCounts in_pack;
    auto send = [&]() -> rt::awaitable<Result<void>> {
      IngestStagingWire staging;
      if (kept) {
        staging = std::move(*kept);
        kept.reset();
      } else {
        auto attempt3 = [&] { return open_staging_pack(t, sid); };
        auto opened = co_await retry_ingest_request(attempt3);
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        staging = std::move(*opened);
      }
      if (auto r = co_await make_room(); !r) co_return r;
      SentCounts counts = in_pack;
      StagedPackUpload up{p.target, sid, std::move(staging), std::move(pack), std::move(entries)};
      running.start([](StagedPackUpload up, SentCounts counts) -> rt::awaitable<Result<SentCounts>> {
        auto r = co_await upload_staged_pack(std::move(up));
        if (!r) co_return std::unexpected(std::move(r.error()));
        co_return counts;
      }(std::move(up), counts));
      report(p.options, push_progress::Uploaded{p.chunks_uploaded, p.bytes_uploaded});
      pack = std::make_shared<std::string>();
      // Offsets and entries belong to a single pack, so both start afresh together with the new
      // buffer.
      entries.clear();
      in_pack = {};
      co_return Result<void>{};
    };
    auto add_packed = [&](const ChunkRecord& c, std::string_view bytes) -> rt::awaitable<Result<void>> {
      // An entry records where the frame starts, its compressed length and the raw length. Two
      // frames of 120 and 80 bytes get offsets 0 and 120, and the next pack begins again at 0.
      const std::uint64_t offset = pack->size();
      if (auto r = encoder.encode(bytes, *pack); !r) co_return r;
      entries.push_back(StagedPackEntry{hex_of(c.digest), offset,
                                        static_cast<std::uint32_t>(pack->size() - offset), c.length});
      ++in_pack.chunks;
      in_pack.bytes += c.length;
      p.chunks_uploaded += 1;
      // Counts raw bytes, not compressed ones, so the totals compare with bytes_total. The
      // listener hears of them when send hands over the pack.
      p.bytes_uploaded += c.length;
      // Here the budget is measured against compressed size, unlike in the plain bodies above.
      if (pack->size() >= budget) co_return co_await send();
      co_return Result<void>{};
    };
    auto walked = co_await walk_loose_chunks(p, needed, add_packed);
    if (!walked) co_return walked;
    if (!pack->empty())
      if (auto r = co_await send(); !r) co_return r;
  }
  // The phase is complete only when the running uploads have been accepted, because the commit
  // that follows refers to their chunks.
  while (running.running() > 0)
    if (auto r = co_await take_one(); !r) co_return r;
  co_return Result<void>{};
}

// ---- entries, commit, checkpoint ---------------------------------------------

std::vector<IngestFileEntry> file_entries(const Push& p) {
  std::vector<IngestFileEntry> out;
  out.reserve(p.files.size());
  const bool token_commits = p.has_feature("token_commits");
  for (std::size_t i = 0; i < p.files.size(); ++i) {
    const HashedFile& h = p.files[i];
    IngestFileEntry e;
    e.path = h.path;
    // A small file sent whole can be named by token and blob oid alone if the server offers
    // token_commits; its chunk list is then left out. A larger file sent whole carries both the
    // token and the full list.
    const bool by_token = token_commits && p.tokens[i] && !h.chunks.empty() && p.is_small_size(h.size());
    if (!by_token)
      for (const auto& c : h.chunks) e.chunks.push_back(IngestChunkRef{c.digest, c.length});
    // An empty file has neither chunks nor an oid, so explicit empty content is what tells the
    // server about it.
    if (h.chunks.empty() && !h.delete_ && !h.known_oid) e.content = "";
    e.file_token = p.tokens[i];
    if (h.known_oid)
      e.oid = h.blob_id;
    else if (by_token)
      e.oid = h.blob_id;
    e.delete_ = h.delete_;
    if (h.mode) e.mode = mode_octal_text(*h.mode);
    out.push_back(std::move(e));
  }
  return out;
}

std::string commit_body(const Push& p, const std::vector<IngestFileEntry>& entries, bool on_branch) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // A snapshot push has its destination in the request path, so finish_commit leaves the branch
  // out of the body.
  if (on_branch) {
    w.key("branch");
    w.string(p.options.branch);
  }
  w.key("message");
  w.string(p.options.message);
  w.key("session_id");
  w.string(p.session.session_id);
  w.key("files");
  w.begin_array();
  for (const auto& e : entries) serialize_ingest_file_entry(w, e);
  w.end_array();
  // Optional members are omitted when unset rather than written as null.
  if (p.options.base) {
    w.key("base");
    w.string(*p.options.base);
  }
  if (p.options.expect_oid) {
    w.key("expect_oid");
    w.string(*p.options.expect_oid);
  }
  w.end_object();
  return out;
}

struct CommitAnswer {
  std::uint16_t status = 0;
  CommitJobStatus job;
};

rt::awaitable<Result<CommitAnswer>> post_commit_once(const RepoTarget& t, const std::string& sub_path,
                                                     const std::string& key, const std::string& body,
                                                     std::string& trace_id) {
  // Makes a single attempt; the caller wraps it in the retry. Each attempt builds a new request,
  // while key and body come from outside and stay the same.
  auto req = build_repo_request(t.client, "POST", t.project_id, t.repo, sub_path, t.username, t.token.view());
  if (!req) co_return std::unexpected(std::move(req.error()));
  // Set before sending and overwritten by every attempt, so after retries the caller holds the id
  // of the last one.
  trace_id = req->trace_id;
  req->request.header_str("x-commit-async", "1")
      .header_str("idempotency-key", key)
      .timeout(RequestTimeout{60, 0})
      .header_str("Content-Type", "application/json")
      .body(body);
  auto answer = co_await send_storage_request(t.client.http, std::move(req->request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The status is read first because the answer is moved into the job reader on the next step.
  const std::uint16_t status = answer->status();
  auto job = co_await read_commit_job_status(std::move(*answer));
  if (!job) co_return std::unexpected(std::move(job.error()));
  co_return CommitAnswer{status, std::move(*job)};
}

rt::awaitable<Result<CommitJobStatus>> follow_job(Push& p, CommitJobStatus queued) {
  // The last generation seen is passed with each poll, starting with the one from the queued
  // answer. The lambda reads it by reference, so an update below takes effect at the next poll.
  std::optional<std::uint64_t> wait = queued.generation;
  auto delay = std::chrono::milliseconds(500);
  const RepoTarget& t = *p.target;
  for (;;) {
    auto poll = [&] {
      return get_commit_job_status(t.client, t.username, t.token.view(), t.project_id, t.repo, queued.job_id, wait);
    };
    auto polled = co_await retry_ingest_request(poll);
    if (!polled) co_return std::unexpected(std::move(polled.error()));
    CommitJobStatus& s = polled->value;
    // These two states, a failed poll and a cancelled sleep are the ways out of the loop; it sets
    // no time limit of its own.
    if (s.state == "committed" || s.state == "failed") co_return std::move(s);
    report(p.options, push_progress::CommitProgress{s.phase.value_or(s.state), s.read_back ? s.read_back->done : 0,
                                                    s.read_back ? s.read_back->total : 0});
    bool progressed = false;
    if (s.generation) {
      // Only a higher generation counts as progress, or the first one if none was known. From 4 to
      // 5 is progress, another 4 is not, and an answer without a generation leaves the stored
      // value alone.
      progressed = !wait || *s.generation > *wait;
      wait = s.generation;
    }
    if (progressed) {
      // Progress puts the idle delay back to its start and uses a fixed pause of one second.
      delay = std::chrono::milliseconds(500);
      if (!co_await rt::sleep(std::chrono::seconds(1)))
        co_return std::unexpected(ClientError::client("commit job wait cancelled"));
    } else {
      if (!co_await rt::sleep(delay)) co_return std::unexpected(ClientError::client("commit job wait cancelled"));
      // Without progress the pauses double up to a ceiling: 500, 1000, 2000 and then 2000 ms
      // again.
      delay = std::min(delay * 2, std::chrono::milliseconds(2000));
    }
  }
}

rt::awaitable<Result<PushOutcome>> finish_commit(Push& p, PushOutcome out,
                                                 const std::vector<IngestFileEntry>& entries) {
  std::string sub_path = "commits";
  // The workspace name is encoded as a single segment, so a slash in it cannot add a level to the
  // path.
  if (p.options.workspace_snapshot)
    sub_path = "workspaces/" + encode_path_segment(*p.options.workspace_snapshot) + "/snapshots";
  const std::string body = commit_body(p, entries, !p.options.workspace_snapshot);
  report(p.options, push_progress::Committing{entries.size()});
  // The key is chosen once, outside the retried lambda. A new key per attempt would make a repeat
  // of a commit whose answer was lost look like a separate commit.
  const std::string key = p.options.idempotency_key ? *p.options.idempotency_key : random_idempotency_key();
  std::string trace_id;
  const RepoTarget& t = *p.target;
  auto attempt4 = [&] { return post_commit_once(t, sub_path, key, body, trace_id); };
  auto answer = co_await retry_ingest_request(attempt4);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  CommitJobStatus final_status = std::move(answer->job);
  // 202 means the commit was only accepted, so the job is followed to its end. With another status
  // the answer already holds the job's result and goes straight to the checks below.
  if (answer->status == 202) {
    report(p.options, push_progress::CommitQueued{final_status.job_id});
    auto followed = co_await follow_job(p, std::move(final_status));
    if (!followed) co_return std::unexpected(std::move(followed.error()));
    final_status = std::move(*followed);
  }
  if (final_status.state == "failed") {
    const CommitJobError err = final_status.error.value_or(CommitJobError{});
    co_return std::unexpected(ClientError::client(
        "commit job failed (" + err.kind + "): " + err.message +
        (err.retryable ? " (safe to retry: uploaded chunks are deduplicated)" : "")));
  }
  // The fields are optional in the answer and are dereferenced below, so each is required here,
  // before Committed is reported.
  if (!final_status.commit) co_return std::unexpected(ClientError::client("committed job missing commit oid"));
  if (!final_status.tree) co_return std::unexpected(ClientError::client("committed job missing tree"));
  if (!final_status.ref_name) co_return std::unexpected(ClientError::client("committed job missing ref name"));
  report(p.options, push_progress::Committed{*final_status.commit, *final_status.tree});
  out.commit = std::move(*final_status.commit);
  out.tree = std::move(*final_status.tree);
  out.ref_name = std::move(*final_status.ref_name);
  out.created = final_status.created.value_or(false);
  out.trace_id = std::move(trace_id);
  co_return std::move(out);
}

rt::awaitable<Result<PushOutcome>> finish_checkpoint(Push& p, PushOutcome out,
                                                     std::vector<IngestFileEntry> entries) {
  // The caller must have a checkpoint set, and check_inputs must have ensured the base; both are
  // dereferenced without a test.
  const WorkspaceCheckpointOptions& cp = *p.checkpoint;
  WorkspaceCheckpointRequest req;
  req.generation = cp.generation;
  req.checkpoint_id = cp.checkpoint_id;
  req.base = *p.options.base;
  req.base_ref = cp.base_ref;
  req.publish_target = cp.publish_target;
  req.mount_id = cp.mount_id;
  req.mounted_on = cp.mounted_on;
  req.session_id = p.session.session_id;
  req.files = std::move(entries);
  const RepoTarget& t = *p.target;
  // The request is passed by reference to every attempt, so a retry repeats the same generation
  // and checkpoint id.
  auto attempt5 = [&] { return put_workspace_checkpoint(t, cp.workspace_id, req); };
  auto stored = co_await retry_ingest_request(attempt5);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // These fields are copied because the whole value is moved into out.checkpoint afterwards; the
  // order must be kept.
  out.commit = stored->value.snapshot_tip;
  out.tree = stored->value.tree;
  out.ref_name = stored->value.ref_name;
  out.created = false;
  out.checkpoint = std::move(stored->value);
  out.trace_id = std::move(stored->trace_id);
  co_return std::move(out);
}

rt::awaitable<Result<PushOutcome>> run_push(Push& p, std::vector<PushFile> files) {
  // Runs before the session is opened, so bad options cost no request, and it rewrites the paths
  // that all later phases use.
  if (auto r = check_inputs(files, p.options, p.checkpoint); !r) co_return std::unexpected(std::move(r.error()));
  const RepoTarget& t = *p.target;
  auto attempt6 = [&] { return open_ingest_session(t); };
  auto session = co_await retry_ingest_request(attempt6);
  if (!session) co_return std::unexpected(std::move(session.error()));
  p.session = std::move(*session);
  // Chunk records carry 32-bit lengths, so a server limit of 2^32 or more is refused before a file
  // is read.
  for (std::uint64_t v : {p.session.cdc_min_bytes, p.session.cdc_avg_bytes, p.session.cdc_max_bytes})
    if (v >= kChunkLengthLimit)
      co_return std::unexpected(ClientError::client("ingest session chunk size " + std::to_string(v) +
                                                    " does not fit in 32 bits"));
  // Capping keeps a large server value from making a file small that could not fit one 32-bit
  // chunk record. A server value of 0 stays 0 and turns small-file handling off.
  p.small_limit = std::min(p.session.small_file_max_bytes, kChunkLengthLimit);

  if (auto r = co_await hash_all(p, std::move(files)); !r) co_return std::unexpected(std::move(r.error()));
  const bool any_known = std::any_of(p.files.begin(), p.files.end(), [](const HashedFile& h) { return h.known_oid; });
  if (any_known && !has_oid_files_feature(p.session.features))
    co_return std::unexpected(ClientError::client(
        "this artifact-storage server does not support known-oid file references (`oid_files` capability "
        "missing); re-push the content instead"));
  // The listener gets the list after all hashing has succeeded and before the missing query or any
  // upload. Deletions and files without a blob id appear without an oid.
  if (p.options.on_hashed && *p.options.on_hashed) {
    std::vector<HashedFileSummary> summaries;
    for (const auto& h : p.files)
      summaries.push_back({h.path, h.delete_ || h.blob_id.empty() ? std::nullopt : std::optional(h.blob_id), h.mode,
                           h.delete_});
    (*p.options.on_hashed)(summaries);
  }
  // Two counts are kept: two identical files of three different chunks give a chunk_count of 6 and
  // a chunks_total of 3. Their bytes are counted for both files.
  std::set<Digest> distinct;
  std::uint64_t chunk_count = 0;
  for (const auto& h : p.files) {
    chunk_count += h.chunks.size();
    p.bytes_total += h.size();
    for (const auto& c : h.chunks) distinct.insert(c.digest);
  }
  p.chunks_total = distinct.size();
  report(p.options, push_progress::Hashed{p.files.size(), chunk_count, p.bytes_total});

  if (auto r = co_await query_missing(p); !r) co_return std::unexpected(std::move(r.error()));
  plan(p);
  // The uploads run one kind after another, and all must succeed before any entry is sent, since
  // entries refer to uploaded chunks and tokens.
  if (auto r = co_await upload_batches(p); !r) co_return std::unexpected(std::move(r.error()));
  if (auto r = co_await upload_streams(p); !r) co_return std::unexpected(std::move(r.error()));
  if (auto r = co_await upload_loose(p); !r) co_return std::unexpected(std::move(r.error()));

  PushOutcome out;
  out.files = p.files.size();
  out.bytes_total = p.bytes_total;
  out.chunks_total = p.chunks_total;
  out.chunks_uploaded = p.chunks_uploaded;
  out.bytes_uploaded = p.bytes_uploaded;
  for (const auto& h : p.files) {
    out.file_blob_oids.emplace_back(h.path, h.blob_id);
    if (p.options.return_chunk_lists && h.chunked && !h.delete_ && !h.known_oid)
      out.file_chunks.emplace_back(h.path, h.chunks);
  }
  auto entries = file_entries(p);
  // A checkpoint takes over the entries for its request, while a commit only reads them; they live
  // in this frame until the awaited call returns.
  if (p.checkpoint) co_return co_await finish_checkpoint(p, std::move(out), std::move(entries));
  co_return co_await finish_commit(p, std::move(out), entries);
}

}  // namespace

std::size_t push_hashing_jobs() {
  // The processors this process may run on, not all the machine has: a
  // taskset or a container's cpuset leaves fewer.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::size_t n = 0;
  // On failure the count stays 0 and the machine's own figure is used; if that is unknown as well,
  // 4 is returned.
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) n = static_cast<std::size_t>(CPU_COUNT(&allowed));
  if (n == 0) n = std::thread::hardware_concurrency();
  // The upper bound applies to a detected count: with 64 processors the result is the smaller of
  // 64 and kMaxHashJobs.
  return n == 0 ? 4 : std::min<std::size_t>(n, kMaxHashJobs);
}

rt::awaitable<Result<PushOutcome>> push_workspace(RepoTarget target, std::vector<PushFile> files,
                                                  PushOptions options,
                                                  std::optional<WorkspaceCheckpointOptions> checkpoint) {
  Push p;
  // Shared ownership lets upload tasks keep the target without copying it.
  p.target = std::make_shared<const RepoTarget>(std::move(target));
  p.options = std::move(options);
  p.checkpoint = std::move(checkpoint);
  // Memory exhaustion in any phase becomes an ordinary error result; other exceptions pass through
  // to the awaiting caller.
  try {
    co_return co_await run_push(p, std::move(files));
  } catch (const std::bad_alloc&) {
    co_return std::unexpected(ClientError::client("out of memory during the push"));
  }
}

}  // namespace cloud::sdk
