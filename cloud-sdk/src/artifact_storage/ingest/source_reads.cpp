/*
 * Reads one chunk again for its upload and hashes it afresh, so that bytes changed since the
 * hashing pass end in a client error.
 */
#include "artifact_storage/ingest/source_reads.h"

#include <span>

#include "foundation/crypto/sha.h"
#include "foundation/text/quoted.h"

namespace cloud::sdk {

Result<void> read_checked_chunk(PushSourceReader& reader, const ChunkRecord& chunk, char* dst,
                                std::string_view path, std::uint64_t offset) {
  auto read = reader.read_exact(std::span<char>(dst, chunk.length));
  if (!read) return read;
  // On a mismatch dst already holds the changed bytes, and only the error tells the caller not to
  // use them.
  if (crypto::Sha256().update(dst, chunk.length).finish() != chunk.digest)
    return std::unexpected(ClientError::client(
        text::quoted(path) + " was modified mid-push: its " + std::to_string(chunk.length) +
        " bytes at offset " + std::to_string(offset) + " no longer match the digest recorded while hashing"));
  return {};
}

}  // namespace cloud::sdk
