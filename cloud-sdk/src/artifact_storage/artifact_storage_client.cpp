/*
 * Assembles the client state for storage calls around one platform transport and one base URL,
 * which is kept as given.
 */
#include "artifact_storage/artifact_storage_client.h"

#include <utility>

namespace cloud::sdk {

ArtifactStorageClient make_artifact_storage_client(HttpTransport platform, std::string base_url) {
  http::ClientOptions options = new_http_client_builder();
  // No authorization or scope: storage requests carry their own credentials.
  options.default_headers.push_back({"user-agent", default_user_agent()});
  // Each call allocates its own empty cache and cell, so two clients share them only when one is
  // copied from the other.
  return ArtifactStorageClient{std::move(platform), std::move(base_url),
                               http::Client(std::move(options)),
                               std::make_shared<GitCredentialCache>(),
                               std::make_shared<ArtifactStorageProjectCell>()};
}

}  // namespace cloud::sdk
