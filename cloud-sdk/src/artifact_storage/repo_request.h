#pragma once
// Requests addressed to one repository of the artifact storage service:
// the checked repository name, the URL under the git service base, Basic
// authorization from a git credential and a fresh trace context.

#include <optional>
#include <string>
#include <string_view>

#include "artifact_storage/artifact_storage_client.h"
#include "core/client.h"
#include "core/http_transport.h"

namespace cloud::sdk {

struct RepoRequest {
  RequestBuilder request;
  std::string trace_id;  // the 32 hex digits inside its traceparent
};

// One percent-encoded path segment (unreserved bytes kept).
std::string encode_path_segment(std::string_view segment);

// "{base_url}/{project}/{repo}", both segments encoded; neither is checked.
std::string format_git_repo_url(const ArtifactStorageClient& client, std::string_view project_id,
                                std::string_view repo);

// A request for `url` with the Authorization and traceparent headers set.
// A URL that does not parse stays in the builder and fails when it is sent.
RepoRequest new_git_service_request(const http::Client& http_client, std::string_view method,
                                    std::string_view url, std::string_view username,
                                    std::string_view token);

// Checks the repository name, then forms "{base}/project/{p}/repos/{r}" and,
// with a sub-path, "/{sub_path}" (taken as given, query included).
Result<RepoRequest> build_repo_request(const ArtifactStorageClient& client, std::string_view method,
                                       std::string_view project_id, std::string_view repo,
                                       std::optional<std::string_view> sub_path,
                                       std::string_view username, std::string_view token);

// The repository name rules alone: none when the name passes.
std::optional<ClientError> check_repo_name(std::string_view repo);

// QUILLMARSH_GIT_TOKEN (and QUILLMARSH_GIT_USERNAME, "q" when unset), read at
// every call; none without a token.
std::optional<GitCredential> git_credential_from_env();

// Sends a built repository request on the storage client's pool. A request
// carrying credentials follows no redirect, so they never reach another
// origin. A failure before the answer's head is the Http variant.
rt::awaitable<Result<Response>> send_storage_request(const http::Client& http_client,
                                                     RequestBuilder request);
// The same for a request already built (sent as a copy of it).
rt::awaitable<Result<Response>> send_storage_request(const http::Client& http_client,
                                                     http::Request request);

}  // namespace cloud::sdk
