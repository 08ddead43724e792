// Resolving, minting and caching git credentials.
#include "artifact_storage/git_credentials.h"

#include <chrono>
#include <cstdint>
#include <tuple>
#include <utility>

#include "artifact_storage/repo_request.h"
#include "core/client.h"
#include "foundation/codec/rfc3339.h"
#include "foundation/json/record.h"
#include "foundation/json/writer.h"

namespace cloud::json {

// A request's credential comes from the environment, else from the client's cache, else from a
// mint over the platform transport whose result is offered back to the cache. Both getters share
// one resolver and differ in whether they name a repository. The cache lock covers only the lookup
// and the insert, not the mint, so two callers that miss together may both mint, and the later
// insert replaces the earlier. Freshness is tested on the way in and again on the way out, because
// a stored entry goes on ageing.
template <>
struct Record<sdk::GitCredential> {
  static constexpr std::string_view name = "struct GitCredential";
  static constexpr Form form = Form::ObjectOnly;
  static constexpr auto fields = std::tuple{
      field<&sdk::GitCredential::token>("token"),
      field<&sdk::GitCredential::token_type>("tokenType"),
      field<&sdk::GitCredential::expires_at>("expiresAt"),
      field<&sdk::GitCredential::git_username>("gitUsername"),
      field<&sdk::GitCredential::repo_pattern>("repoPattern"),
      field<&sdk::GitCredential::scopes>("scopes"),
  };
};

}  // namespace cloud::json

namespace cloud::sdk {

namespace {

// A cached credential must outlive the request it is about to sign.
constexpr std::int64_t kFreshMarginMs = 30'000;

std::int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A copy of the fresh entry under `key`, if any; `any_repo` also asks for
// repoPattern "*".
std::optional<GitCredential> fresh_entry(const GitCredentialCache& cache,
                                         const GitCredentialCacheKey& key, bool any_repo) {
  auto it = cache.entries.find(key);
  if (it == cache.entries.end()) return std::nullopt;
  // A project-wide entry may cover a narrower pattern than the repository asked for, so that
  // lookup accepts exactly "*" and treats any other pattern as a miss.
  if (any_repo && it->second.repo_pattern != "*") return std::nullopt;
  if (!git_credential_is_fresh(it->second.expires_at)) return std::nullopt;
  return it->second;
}

rt::awaitable<Result<GitCredential>> resolve(ArtifactStorageClient client, std::string project_id,
                                             std::optional<std::string> repo) {
  if (auto env = git_credential_from_env()) co_return std::move(*env);
  GitCredentialCacheKey key{project_id, repo};
  {
    auto guard = co_await client.credentials->lock.scoped_lock();
    if (!guard) co_return std::unexpected(ClientError::client("credential lookup was cancelled"));
    if (auto hit = fresh_entry(*client.credentials, key, false)) co_return std::move(*hit);
    if (repo) {
      // The exact (project, repo) entry has been tried by now; the wildcard is the fallback, and
      // both lookups run under one hold of the lock.
      GitCredentialCacheKey project_key{project_id, std::nullopt};
      if (auto hit = fresh_entry(*client.credentials, project_key, true)) co_return std::move(*hit);
    }
  }
  auto minted = co_await artifact_storage_mint_git_token(client, repo);
  if (!minted) co_return std::unexpected(std::move(minted.error()));
  // The credential is passed by reference and moved out only after this await has finished. One
  // that is too near its expiry is still returned to the caller, just not cached.
  co_await cache_git_credential(client, std::move(key), *minted);
  co_return std::move(*minted);
}

}  // namespace

bool git_credential_is_fresh_at(std::string_view expires_at, std::int64_t now_ms) {
  // Shorter than any full date-time ("YYYY-MM-DDThh:mm:ssZ" is 20 bytes).
  if (expires_at.size() <= 18) return false;
  auto instant = codec::parse_rfc3339(expires_at);
  if (!instant) return false;
  auto ms = codec::unix_millis(*instant);
  if (!ms) return false;
  // Checked first because the sum below would otherwise overflow a signed integer, which is
  // undefined behaviour.
  if (now_ms > INT64_MAX - kFreshMarginMs) return false;
  // The comparison is strict: with an expiry at 1,000,000 ms, a now of 969,999 is fresh and
  // 970,000 is not.
  return *ms > now_ms + kFreshMarginMs;
}

bool git_credential_is_fresh(std::string_view expires_at) {
  return git_credential_is_fresh_at(expires_at, now_millis());
}

rt::awaitable<Result<GitCredential>> artifact_storage_get_repo_git_credential(
    ArtifactStorageClient client, std::string project_id, std::string repo) {
  co_return co_await resolve(std::move(client), std::move(project_id), std::move(repo));
}

rt::awaitable<Result<GitCredential>> artifact_storage_get_project_git_credential(
    ArtifactStorageClient client, std::string project_id) {
  co_return co_await resolve(std::move(client), std::move(project_id), std::nullopt);
}

rt::awaitable<Result<GitCredential>> artifact_storage_mint_git_token(
    ArtifactStorageClient client, std::optional<std::string> repo) {
  if (!client.platform)
    co_return std::unexpected(ClientError::unauthorized(
        "token minting requires a Platform API client; the system-storage proxy owns credentials"));
  std::string body;
  {
    json::Writer w(body);
    w.begin_object();
    if (repo) {
      w.key("repo");
      w.string(*repo);
    }
    w.end_object();
  }
  RequestBuilder request = client.platform->request("POST", "/artifact-storage/v1/token");
  request.json_body(std::move(body));
  auto decoded = co_await send_and_decode<GitCredential>(*client.platform, std::move(request));
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  co_return std::move(decoded->value);
}

std::string git_credential_to_json(const GitCredential& c) { return json::to_string(c); }

rt::awaitable<void> cache_git_credential(const ArtifactStorageClient& client,
                                         GitCredentialCacheKey key, const GitCredential& c) {
  if (!git_credential_is_fresh(c.expires_at)) co_return;
  auto guard = co_await client.credentials->lock.scoped_lock();
  // A cancelled wait for the lock skips the store without an error, since the caller already holds
  // a usable credential.
  if (!guard) co_return;
  client.credentials->entries.insert_or_assign(std::move(key), c);
}

}  // namespace cloud::sdk
