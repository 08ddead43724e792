#pragma once
// Reading a chunk again for its upload: exactly its length, and only bytes
// that still match the digest recorded while hashing.

#include <cstdint>
#include <string_view>

#include "artifact_storage/ingest/push_source.h"
#include "artifact_storage/ingest/push_types.h"
#include "core/client_error.h"

namespace cloud::sdk {

// Fills dst[0, chunk.length) from the reader. `offset` is the chunk's place
// in the file, for the message when the bytes no longer match.
Result<void> read_checked_chunk(PushSourceReader& reader, const ChunkRecord& chunk, char* dst,
                                std::string_view path, std::uint64_t offset);

}  // namespace cloud::sdk
