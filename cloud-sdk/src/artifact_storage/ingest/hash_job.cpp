/*
 * Turns one push source into the list of SHA-256 chunk records that describe its content and,
 * except for a resumed file, the git blob id, a SHA-1 over a header and the bytes.
 * hash_and_chunk_source takes the job by value and run_job picks one of three paths: the content
 * as a single chunk, content-defined chunks from the start, or chunks for the part after those
 * already known. File content is read once through one LocalFile, and its byte count and unchanged
 * state are checked before a result is built. The job's path and source are moved into the result
 * last, so nothing may use them after that.
 */
#include "artifact_storage/ingest/push_source.h"

#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "artifact_storage/ingest/fastcdc.h"
#include "artifact_storage/ingest/local_file.h"
#include "foundation/codec/hex.h"
#include "foundation/fs/regular_file.h"
#include "foundation/text/quoted.h"

namespace cloud::sdk {

namespace {

// A chunk length is 32 bits on the wire.
constexpr std::uint64_t kMaxWholeChunk = 0xFFFF'FFFFull;

ClientError changed_while_hashing(const std::string& local_path, std::uint64_t size_at_open) {
  return ClientError::client("local file " + text::quoted(local_path) +
                             " changed while hashing (it had " + std::to_string(size_at_open) +
                             " bytes when opened)");
}

// Checked once the hashing read has ended: a file rewritten in place keeps
// its size, and the chunks read before the rewrite may be ones the service
// holds and that are never read again, so the blob would mix two versions.
Result<void> check_unchanged(const LocalFile& file, const std::string& local_path) {
  // A check that cannot be made is an Io error, while a check that finds a difference is a Client
  // error.
  auto same = file.unchanged_since_open();
  if (!same) return std::unexpected(ClientError::io(std::move(same.error())));
  if (!*same) return std::unexpected(changed_while_hashing(local_path, file.size_at_open()));
  return {};
}

// Callers pass the same context for chunk after chunk, so finish() has to leave it ready for a new
// digest. The narrowing cast loses nothing: whole content is capped at kMaxWholeChunk beforehand,
// and a cut chunk is at most max_size, itself at most 16777216.
ChunkRecord record_of(crypto::Sha256& sha, std::span<const std::uint8_t> bytes) {
  sha.update(bytes);
  return ChunkRecord{sha.finish(), static_cast<std::uint32_t>(bytes.size())};
}

// Read failures met while chunking become Client errors here, unlike those of the whole-file read,
// which stay Io errors.
ClientError chunking_failed(const IoError& e) {
  return ClientError::client("chunking failed: chunker error: " + e.text);
}

// Empties job.path and job.source, so references the callers hold into the source must not be read
// afterwards.
HashedFile result_of(HashJob& job, std::vector<ChunkRecord> chunks, std::string blob_id,
                     bool chunked) {
  HashedFile h;
  h.path = std::move(job.path);
  h.chunks = std::move(chunks);
  h.blob_id = std::move(blob_id);
  h.source = std::move(job.source);
  h.mode = job.mode;
  h.chunked = chunked;
  return h;
}

// Gives at most one chunk, covering all the content, and needs no chunk sizes. The digest lambda
// serves both memory and file content, so both get the same header, limit and empty-content rule.
Result<HashedFile> whole_file_mode(HashJob& job) {
  crypto::Sha1 sha1;
  crypto::Sha256 sha256;
  std::vector<ChunkRecord> chunks;
  auto digest = [&](std::span<const std::uint8_t> content) -> Result<void> {
    if (content.size() > kMaxWholeChunk) {
      return std::unexpected(ClientError::client(
          "content of " + std::to_string(content.size()) +
          " bytes is too large to send as one chunk"));
    }
    // The header goes in before the content because the blob id covers both, in that order.
    sha1.update(git_blob_header(content.size())).update(content);
    // Empty content yields no chunk record, yet still has a blob id, that of the header alone.
    if (!content.empty()) chunks.push_back(record_of(sha256, content));
    return {};
  };
  if (const auto* b = std::get_if<PushSourceBytes>(&job.source)) {
    // A null pointer counts as empty content.
    std::string_view content = b->bytes ? std::string_view(*b->bytes) : std::string_view();
    auto r = digest({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
    if (!r) return std::unexpected(std::move(r.error()));
  } else {
    const std::string& local = std::get<PushSourceFile>(job.source).path;
    auto f = LocalFile::open(local);
    if (!f) return std::unexpected(std::move(f.error()));
    const std::uint64_t size = f->size_at_open();
    // Tested before the allocation, so an oversized file is refused without reserving memory for
    // it.
    if (size > kMaxWholeChunk) {
      return std::unexpected(ClientError::client(
          "content of " + std::to_string(size) + " bytes is too large to send as one chunk"));
    }
    // One byte more than the size, so that a file that grew is noticed.
    std::unique_ptr<std::uint8_t[]> buf(new (std::nothrow) std::uint8_t[size + 1]);
    if (!buf) {
      return std::unexpected(ClientError::client("out of memory: cannot hold " +
                                                 std::to_string(size) + " bytes of " +
                                                 text::quoted(local)));
    }
    std::size_t have = 0;
    for (;;) {
      // With a size of 10, once 10 bytes are in, this still asks for 1 more: a return of 0
      // confirms the end, while 1 makes have 11 and ends the loop as a changed file.
      auto got = f->read_some(buf.get() + have, size + 1 - have);
      if (!got) return std::unexpected(ClientError::io(std::move(got.error())));
      if (*got == 0) break;
      have += *got;
      fs::hashing_read_point(f->stat_at_open(), have);
      if (have > size) break;
    }
    // Catches a file that shrank or grew; the check after it covers a rewrite that kept the size.
    if (have != size) return std::unexpected(changed_while_hashing(local, size));
    if (auto same = check_unchanged(*f, local); !same) return std::unexpected(std::move(same.error()));
    auto r = digest({buf.get(), have});
    if (!r) return std::unexpected(std::move(r.error()));
  }
  std::string blob_id = sha1_hex_digest(sha1);
  return result_of(job, std::move(chunks), std::move(blob_id), false);
}

// Cuts content that is already in memory; no buffer copy is needed because
// the cut sees the same max_size bytes a streaming buffer would hold.
void chunk_memory(const FastCdc& cdc, std::span<const std::uint8_t> content, crypto::Sha1& sha1,
                  std::vector<ChunkRecord>& chunks) {
  crypto::Sha256 sha256;
  std::size_t pos = 0;
  while (pos < content.size()) {
    const std::size_t n = std::min(content.size() - pos, cdc.max_size());
    // The cut of a non-empty range is never zero, so the loop always advances. With min_size 128,
    // a remainder of 100 bytes comes back whole as the last chunk.
    const std::size_t len = cdc.cut(content.data() + pos, n).length;
    const auto chunk = content.subspan(pos, len);
    chunks.push_back(record_of(sha256, chunk));
    sha1.update(chunk);
    pos += len;
  }
}

// Chunks the file from its current position, `from`, to its end; returns
// the number of bytes read.
Result<std::uint64_t> chunk_file(const FastCdc& cdc, LocalFile& file, std::uint64_t from,
                                 crypto::Sha1* sha1, std::vector<ChunkRecord>& chunks) {
  auto chunker = StreamChunker::create(cdc);
  if (!chunker) return std::unexpected(std::move(chunker.error()));
  crypto::Sha256 sha256;
  std::uint64_t reached = from;
  // reached counts from the start of the file, not from where chunking began, so a resumed read
  // reports true file offsets.
  const ChunkRead read = [&file, &reached](std::uint8_t* into, std::size_t n) {
    auto got = file.read_some(into, n);
    if (got) fs::hashing_read_point(file.stat_at_open(), reached += *got);
    return got;
  };
  std::uint64_t total = 0;
  for (;;) {
    // The span points into the chunker's buffer and lasts only until the next call, so both
    // digests are taken within this pass.
    auto chunk = chunker->next(read);
    if (!chunk) return std::unexpected(chunking_failed(chunk.error()));
    if (chunk->empty()) break;
    chunks.push_back(record_of(sha256, *chunk));
    // Null when resuming: the known front of the file is not read, so no SHA-1 of the full content
    // can be formed.
    if (sha1) sha1->update(*chunk);
    total += chunk->size();
  }
  return total;
}

Result<HashedFile> streaming_mode(HashJob& job, const FastCdc& cdc) {
  crypto::Sha1 sha1;
  std::vector<ChunkRecord> chunks;
  if (const auto* b = std::get_if<PushSourceBytes>(&job.source)) {
    std::string_view content = b->bytes ? std::string_view(*b->bytes) : std::string_view();
    sha1.update(git_blob_header(content.size()));
    chunk_memory(cdc, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()},
                 sha1, chunks);
  } else {
    const std::string& local = std::get<PushSourceFile>(job.source).path;
    auto f = LocalFile::open(local);
    if (!f) return std::unexpected(std::move(f.error()));
    // The length has to be hashed ahead of the content, so it is fixed from the open file before
    // any byte is read.
    sha1.update(git_blob_header(f->size_at_open()));
    auto total = chunk_file(cdc, *f, 0, &sha1, chunks);
    if (!total) return std::unexpected(std::move(total.error()));
    // The header promised size_at_open bytes; any other count names no blob.
    if (*total != f->size_at_open()) {
      return std::unexpected(changed_while_hashing(local, f->size_at_open()));
    }
    if (auto same = check_unchanged(*f, local); !same) return std::unexpected(std::move(same.error()));
  }
  std::string blob_id = sha1_hex_digest(sha1);
  return result_of(job, std::move(chunks), std::move(blob_id), true);
}

Result<HashedFile> resume_mode(HashJob& job, const FastCdc& cdc) {
  const auto& resume = std::get<PushSourceResume>(job.source);
  std::uint64_t offset = 0;
  // The known chunks are taken to lie end to end from the start of the file. Lengths 4096 and 5000
  // put the seek at 9096, and a file of 10000 bytes must then yield exactly 904 more.
  for (const auto& c : resume.known) offset += c.length;
  auto f = LocalFile::open(resume.path);
  if (!f) return std::unexpected(std::move(f.error()));
  if (auto s = f->seek_to(offset); !s) return std::unexpected(ClientError::io(std::move(s.error())));
  // Copied, not moved, because the source goes on to the result with its known list intact; new
  // records are appended after the known ones.
  std::vector<ChunkRecord> chunks = resume.known;
  auto total = chunk_file(cdc, *f, offset, nullptr, chunks);
  if (!total) return std::unexpected(std::move(total.error()));
  // Known chunks beyond the end leave nothing to chunk; the upload's re-read
  // reports them. Otherwise the rest must be what the size promised.
  if (offset <= f->size_at_open() && offset + *total != f->size_at_open()) {
    return std::unexpected(changed_while_hashing(resume.path, f->size_at_open()));
  }
  if (auto same = check_unchanged(*f, resume.path); !same)
    return std::unexpected(std::move(same.error()));
  // The empty blob id tells that none was computed on this path.
  return result_of(job, std::move(chunks), std::string(), true);
}

// A resumed source is chunked even when whole_file is set, since its known chunks already divide
// the file.
Result<HashedFile> run_job(HashJob& job) {
  if (std::holds_alternative<PushSourceKnownOid>(job.source)) {
    return std::unexpected(ClientError::client(
        job.whole_file ? "source kind carries no full byte stream to hash"
                       : "source kind carries no full byte stream to chunk"));
  }
  const bool resume = std::holds_alternative<PushSourceResume>(job.source);
  if (job.whole_file && !resume) return whole_file_mode(job);
  // Sizes are validated only on the chunking paths, so out-of-range values do not fail a
  // whole-file job.
  auto cdc = FastCdc::create(job.min_size, job.avg_size, job.max_size);
  if (!cdc) return std::unexpected(ClientError::client(cdc.error()));
  return resume ? resume_mode(job, *cdc) : streaming_mode(job, *cdc);
}

}  // namespace

// length counts the content only. For 12 bytes the result is "blob 12" and a NUL, 8 bytes in all;
// the NUL is pushed separately because appending it as a C string would add nothing.
std::string git_blob_header(std::uint64_t length) {
  std::string h = "blob " + std::to_string(length);
  h.push_back('\0');
  return h;
}

// Ends the digest, so it is called once, after the last update. The result is 40 hex digits.
std::string sha1_hex_digest(crypto::Sha1& state) {
  const auto d = state.finish();
  return codec::hex_encode({reinterpret_cast<const char*>(d.data()), d.size()});
}

Result<HashedFile> hash_and_chunk_source(HashJob job) {
  // Copied up front because a run may already have moved job.path away when the handler needs it
  // for the message.
  const std::string path = job.path;
  try {
    return run_job(job);
  } catch (const std::bad_alloc&) {
    // A digest context or a chunk list that could not grow: an error of this
    // push, never an abort of the host process.
    return std::unexpected(ClientError::client("out of memory while hashing " +
                                               text::quoted(path)));
  }
}

}  // namespace cloud::sdk
