#pragma once
// The upload targets a publication gathered, checked against the blobs it
// asked for before anything is uploaded: each answered once with the right
// length, and each upload with the checksum its blob id names and a usable
// URL.

#include <cstdint>
#include <span>
#include <string>

#include "artifact_storage/storage_records.h"
#include "core/client_error.h"

namespace cloud::sdk {

// One part of one written file: the SHA-256 of its bytes (64 lower-case hex
// digits) and its length, as the lease, target and publish bodies name it.
using NativeBlobRef = NativeDirectBlob;

// `requested` holds distinct ids. Stops at the first fault.
Result<void> check_native_blob_targets(std::span<const NativeBlobRef> requested,
                                       std::span<const NativeDirectBlobTarget> targets);

}  // namespace cloud::sdk
