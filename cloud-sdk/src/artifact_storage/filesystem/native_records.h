#pragma once
// Answers of the native filesystem service: read-plan pages, the head of the
// main branch, upload leases and their targets, and publication outcomes,
// with the readers that judge a received answer and decode it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "artifact_storage/storage_records.h"
#include "core/client.h"

namespace cloud::sdk {

struct NativeReadPlanPage {
  std::vector<NativeReadPart> parts;
  std::uint64_t logical_len = 0;
  std::optional<std::string> inline_base64;
  std::optional<std::string> content_id;
  std::optional<std::string> hash_algorithm;
  std::optional<std::uint64_t> next_offset;  // absent on the last page
};

struct NativeHeadResponse {
  std::uint64_t generation = 0;
  std::optional<std::string> snapshot_id;  // none before the first version
};

struct NativeDirectPublishResponse {
  std::string version_id;
  std::optional<std::string> previous_version_id;
};

struct NativeDirectUploadLeaseResponse {
  std::string lease_id;
  std::uint64_t expires_at_ms = 0;
  std::string transport;
  std::string checksum_algorithm;
  std::uint64_t max_blob_bytes = 0;
  std::uint64_t max_targets_per_request = 0;
  std::uint64_t max_parts_per_file = 0;
  std::vector<NativeDirectBlobTarget> targets;  // absent: none
};

struct NativeDirectBlobTargetsResponse {
  std::vector<NativeDirectBlobTarget> targets;
};

// The body of a received answer decoded as the record, the path of a failing
// member kept (JsonAtPath); a non-2xx answer is the storage status error.
rt::awaitable<Result<NativeReadPlanPage>> fetch_native_read_plan_page(Response response);
rt::awaitable<Result<NativeHeadResponse>> fetch_native_head(Response response);
rt::awaitable<Result<NativeDirectPublishResponse>> fetch_native_publish_result(Response response);
rt::awaitable<Result<NativeDirectUploadLeaseResponse>> fetch_native_upload_lease(Response response);
rt::awaitable<Result<NativeDirectBlobTargetsResponse>> fetch_native_blob_targets(
    Response response);

}  // namespace cloud::sdk
