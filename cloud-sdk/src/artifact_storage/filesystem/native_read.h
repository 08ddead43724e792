#pragma once
// Reading one file of a native filesystem: the paged read plan of the file at
// the head or a snapshot, checked page by page, then the parts that overlap
// the range fetched from the blob store through their signed URLs (eight at
// a time), checked, decoded and verified. When the direct road cannot serve
// the read, the file's identity comes back instead of bytes and the caller
// reads through the service's proxy.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "artifact_storage/artifact_storage_client.h"
#include "core/client_error.h"

namespace cloud::sdk {

inline constexpr std::uint64_t kReadPlanPageLimit = 4096;
inline constexpr std::uint64_t kReadPlanMaxParts = 1000000;  // the SDK's safety limit
inline constexpr std::size_t kPartFetchesInFlight = 8;

struct NativeReadRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

struct NativeReadContent {
  std::string trace_id;  // of the first plan request
  std::string bytes;
  std::string content_id;
  std::uint64_t logical_len = 0;  // of the whole file
};

// The direct road did not serve this read.
struct NativeReadIdentity {
  std::string content_id;
  std::string hash_algorithm;
  std::uint64_t logical_len = 0;
};

using NativeReadOutcome = std::variant<NativeReadContent, NativeReadIdentity>;

// `url_path` is the checked file path with each segment percent-encoded;
// `snapshot` none for the head; `range` none for the whole file. Plan faults
// are Client "invalid native filesystem read response: ..."; the errors of
// the plan requests are passed back unchanged.
rt::awaitable<Result<NativeReadOutcome>> read_native_file(
    ArtifactStorageClient client, std::string project_id, std::string repo, std::string url_path,
    GitCredential credential, std::optional<std::string> snapshot,
    std::optional<NativeReadRange> range);

namespace detail {
// read_native_file under another part limit, so that its tests reach the
// limit without a plan of a million parts.
rt::awaitable<Result<NativeReadOutcome>> read_native_file_limited(
    ArtifactStorageClient client, std::string project_id, std::string repo, std::string url_path,
    GitCredential credential, std::optional<std::string> snapshot,
    std::optional<NativeReadRange> range, std::uint64_t max_parts);
}  // namespace detail

}  // namespace cloud::sdk
