#pragma once
// Git credentials of artifact-storage requests: the environment token, the
// client's cache, or a fresh mint at the platform API. Nothing here retries;
// a failed mint goes back to the caller's retry loop.

#include <optional>
#include <string>
#include <string_view>

#include "artifact_storage/artifact_storage_client.h"
#include "core/client_error.h"
#include "foundation/runtime/runtime.h"

namespace cloud::sdk {

// For a request about one repository: the environment credential; else a
// fresh cached one for (project, repo), or a fresh cached project-wide one
// whose repoPattern is "*"; else a mint for the repository, cached when fresh.
rt::awaitable<Result<GitCredential>> artifact_storage_get_repo_git_credential(
    ArtifactStorageClient client, std::string project_id, std::string repo);

// The same for the project scope alone (never looks at repoPattern).
rt::awaitable<Result<GitCredential>> artifact_storage_get_project_git_credential(
    ArtifactStorageClient client, std::string project_id);

// POST "/artifact-storage/v1/token" on the platform transport with {} or
// {"repo": repo}; the project is the transport's scope and is not sent. No
// cache involved. Without a platform transport: Unauthorized.
rt::awaitable<Result<GitCredential>> artifact_storage_mint_git_token(
    ArtifactStorageClient client, std::optional<std::string> repo);

// More than 30 s left before the RFC 3339 instant `expires_at`; an empty or
// unreadable text is not fresh.
bool git_credential_is_fresh(std::string_view expires_at);
// The same against a given "now" in milliseconds since the epoch.
bool git_credential_is_fresh_at(std::string_view expires_at, std::int64_t now_ms);

// The credential as the compact JSON object of the service's own record
// (camelCase keys in record order).
std::string git_credential_to_json(const GitCredential& c);

// Stores a fresh credential under `key` (an earlier entry is replaced); a
// credential that is not fresh is not stored.
rt::awaitable<void> cache_git_credential(const ArtifactStorageClient& client,
                                         GitCredentialCacheKey key, const GitCredential& c);

}  // namespace cloud::sdk
