#pragma once
// The artifact-storage client state that CloudApiClient builds for its git
// and filesystem methods. Copies share the credential cache and the project
// cell, so a credential minted through one copy serves them all.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/http/http_client.h"
#include "foundation/runtime/runtime.h"
#include "http_transport.h"

namespace cloud::sdk {

// Minted git credentials by (project, repository); created empty.
struct GitCredentialCache {
  rt::AsyncMutex lock;
};

// The project that ingress selects for this client, looked up at most once.
struct ArtifactStorageProjectCell {
  rt::AsyncMutex lock;
  std::optional<std::string> project_id;
};

struct ArtifactStorageClient {
  // The platform API transport that mints git credentials; none for a
  // client whose credentials come from elsewhere.
  std::optional<HttpTransport> platform;
  std::string base_url;  // the git base, no trailing "/"
  http::Client http;     // storage service and git endpoint: user agent only
  std::shared_ptr<GitCredentialCache> credentials;
  std::shared_ptr<ArtifactStorageProjectCell> project;
};

// A git token and what it is good for; repository requests send
// gitUsername and token as Basic credentials.
struct GitCredential {
  std::string token;
  std::string tokenType;
  std::string expiresAt;
  std::string gitUsername;
  std::string repoPattern;
  std::vector<std::string> scopes;
};

// `platform` as the minting transport, `base_url` as the base, and a fresh
// HTTP client whose only default header is the SDK's user agent.
ArtifactStorageClient make_artifact_storage_client(HttpTransport platform, std::string base_url);

}  // namespace cloud::sdk
