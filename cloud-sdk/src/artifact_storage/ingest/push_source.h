// What a push does with its sources before and after talking to the
// service: the hashing job of one file (blob id and chunk list), the reader
// that hands chunk bytes out again for the upload, and the checks on paths
// and on which chunks are still to send.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "artifact_storage/ingest/local_file.h"
#include "artifact_storage/ingest/push_types.h"
#include "core/client_error.h"
#include "foundation/crypto/sha.h"

namespace cloud::sdk {

using ChunkDigest = std::array<std::uint8_t, 32>;

struct HashJob {
  std::string path;  // repository path, handed back unchanged
  PushSource source;
  std::optional<std::uint32_t> mode;
  // The ingest session's chunk sizes as the service sent them; values the
  // chunker cannot take (2^32 and more included) fail the job.
  std::uint64_t min_size = 0;
  std::uint64_t avg_size = 0;
  std::uint64_t max_size = 0;
  // Smaller than the session's small-file limit: one chunk, no chunker.
  bool whole_file = false;
};

// File and Bytes: whole-file mode (whole_file) or streaming mode. Resume:
// the known chunks, then the rest of the file chunked afresh, no blob id.
// A local file whose size differs from what was read, or whose identity at
// open (device, inode, size, mtime, ctime) moved by the end of the read,
// fails with "... changed while hashing"; nothing partial is returned on
// failure.
Result<HashedFile> hash_and_chunk_source(HashJob job);

// Finishes `state` and writes the digest as 40 lower-case hex digits.
std::string sha1_hex_digest(crypto::Sha1& state);

// The text "blob {length}\0" that git hashes in front of a blob's content.
std::string git_blob_header(std::uint64_t length);


class PushSourceReader {
 public:
  struct Memory {
    std::shared_ptr<const std::string> bytes;  // shared with the source, not copied
    std::uint64_t position = 0;
  };

  explicit PushSourceReader(Memory m) : state_(std::move(m)) {}
  explicit PushSourceReader(LocalFile f) : state_(std::move(f)) {}

  // Copies exactly n bytes out and moves on; an Io error "failed to fill
  // whole buffer" when fewer remain.
  Result<void> read_exact(void* into, std::size_t n);
  Result<void> read_exact(std::span<char> out) { return read_exact(out.data(), out.size()); }
  // Appends exactly n bytes to `out`; on failure `out` is as it was.
  Result<void> read_exact_append(std::string& out, std::size_t n);

 private:
  friend Result<void> skip_push_source(PushSourceReader& reader, std::uint64_t count);
  std::variant<Memory, LocalFile> state_;
};

// Bytes: a cursor over the same bytes. File and Resume: the file opened
// read-only at its first byte. KnownOid: a Client error.
Result<PushSourceReader> open_push_source(const PushSource& source);

// Moves the reader forward without reading. A memory cursor may go past its
// end (a later read then fails); a position beyond 2^64 - 1 is refused.
Result<void> skip_push_source(PushSourceReader& reader, std::uint64_t count);

// Passes a path that is not empty, has no leading or trailing "/", and whose
// "/"-separated components are neither empty, "." nor ".." and hold no NUL.
// `what` names the value in the Client error.
Result<void> check_repo_relative_path(std::string_view path, std::string_view what);

// The digests in `missing` of the chunks of every file that is not sent
// whole, deleted or known by blob id; each digest once.
std::set<ChunkDigest> collect_missing_chunk_records(std::span<const HashedFile> files,
                                                    std::span<const bool> uploaded_whole,
                                                    const std::set<ChunkDigest>& missing);

}  // namespace cloud::sdk
