#pragma once
// Publishing one set of changes to a native filesystem as one new version.
// Without writes it is one "fs/mutations" request. With writes the content
// never passes through the storage service: it is cut into content-addressed
// parts, the service hands out a lease and a pre-signed URL per part it lacks,
// the parts go straight to object storage with their SHA-256, and
// "fs/publish" names them and describes every change.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "artifact_storage/artifact_storage_client.h"
#include "artifact_storage/filesystem/native_records.h"
#include "artifact_storage/filesystem/publication_sources.h"
#include "core/client_error.h"
#include "foundation/text/secret_text.h"

namespace cloud::sdk {

inline constexpr std::size_t kMetadataOnlyMutationLimit = 128;
inline constexpr std::size_t kLeaseRequestBlobLimit = 256;
inline constexpr std::size_t kTargetRequestsInFlight = 4;
inline constexpr std::size_t kUploadsInFlight = 8;
inline constexpr std::size_t kUploadReadSize = 1 << 20;

struct NativePublishRequest {
  ArtifactStorageClient client;
  std::string project_id;
  std::string filesystem;
  std::string username;
  text::SecretText token;
  FilesystemChanges changes;
  std::string message;
  std::string operation_id;
};

// The body of "fs/publish".
struct NativePublishBody {
  std::string operation_id;
  std::string message;
  std::optional<std::string> expected_version_id;  // null on an empty filesystem
  std::string lease_id;
  std::vector<NativeBlobRef> uploads;
  std::vector<NativePublishMutation> mutations;
  bool retain_as_snapshot = false;
};

// Stops at the first failure; parts already uploaded are not withdrawn.
rt::awaitable<Result<NativeDirectPublishResponse>> publish_native_changes(
    NativePublishRequest request);

}  // namespace cloud::sdk
