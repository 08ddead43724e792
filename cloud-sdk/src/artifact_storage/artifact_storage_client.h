#pragma once
// The artifact-storage client state that CloudApiClient builds for its git
// and filesystem methods. Copies share the credential cache and the project
// cell, so a credential minted through one copy serves them all.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/http/http_client.h"
#include "foundation/runtime/runtime.h"
#include "foundation/text/secret_text.h"
#include "core/http_transport.h"

namespace cloud::sdk {

// A git token and what it is good for; repository requests send
// git_username and token as Basic credentials.
struct GitCredential {
  std::string token;
  std::string token_type;
  std::string expires_at;
  std::string git_username;
  std::string repo_pattern;
  std::vector<std::string> scopes;

  // Every copy of the token is zeroed when it goes.
  ~GitCredential() { text::wipe(token); }
};

// A repository-scoped credential is filed under (project, repo), a
// project-wide one under (project, none).
struct GitCredentialCacheKey {
  std::string project_id;
  std::optional<std::string> repo;
  bool operator==(const GitCredentialCacheKey&) const = default;
};

struct GitCredentialCacheKeyHash {
  std::size_t operator()(const GitCredentialCacheKey& k) const noexcept {
    const std::size_t h = std::hash<std::string>{}(k.project_id);
    if (!k.repo) return h;
    return h ^ (std::hash<std::string>{}(*k.repo) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

// Minted git credentials by (project, repository); created empty, never
// swept. `lock` is held for lookups and inserts only, never across a mint.
struct GitCredentialCache {
  rt::AsyncMutex lock;
  std::unordered_map<GitCredentialCacheKey, GitCredential, GitCredentialCacheKeyHash> entries;
};

// The project that ingress selects for this client, looked up at most once.
// `lock` makes the lookup single-flight; `project_id` is written once, before
// `ready`, and never changed after.
struct ArtifactStorageProjectCell {
  rt::AsyncMutex lock;
  std::optional<std::string> project_id;
  std::atomic<bool> ready{false};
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

// `platform` as the minting transport, `base_url` as the base, and a fresh
// HTTP client whose only default header is the SDK's user agent.
ArtifactStorageClient make_artifact_storage_client(HttpTransport platform, std::string base_url);

}  // namespace cloud::sdk
