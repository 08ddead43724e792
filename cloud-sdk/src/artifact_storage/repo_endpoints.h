#pragma once
// The repository endpoints of the artifact storage service: create, delete,
// status, metadata, refs, branches, and the paged listings of a project's
// repositories and of a repository's operation log. One request per round
// trip, signed with the git credential the caller (or the operation) resolved.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "artifact_storage/artifact_storage_client.h"
#include "artifact_storage/storage_records.h"
#include "foundation/text/secret_text.h"
#include "core/client.h"

namespace cloud::sdk {

struct RepoMetaInfo {
  std::string name;
  std::string full_name;
  std::string default_branch;
  std::string status;
  std::string kind = kDefaultRepoKind;
};

struct ListRefsResponse {
  std::string repo;
  std::vector<GitRef> refs;
};

struct ListBranchesResponse {
  std::string repo;
  std::vector<Branch> branches;
};

struct ListOperationsResponse {
  std::string repo;
  std::vector<Operation> operations;
  std::optional<std::string> next_after;
};

// POST with {"default_branch": branch or "main", "kind"?}, sent through
// send_direct_with_retry; the request's trace id.
rt::awaitable<Result<std::string>> artifact_storage_create_repo(
    ArtifactStorageClient client, std::string project_id, std::string repo,
    std::optional<std::string> default_branch, std::optional<std::string> kind, std::string user,
    text::SecretText token);

rt::awaitable<Result<std::string>> artifact_storage_delete_repo(
    ArtifactStorageClient client, std::string project_id, std::string repo, std::string user,
    text::SecretText token);

// PUT "status?status={status}" with the project's own credential.
rt::awaitable<Result<std::string>> artifact_storage_set_repo_status(
    ArtifactStorageClient client, std::string project_id, std::string repo, std::string status);

rt::awaitable<Result<Decoded<RepoMetaInfo>>> artifact_storage_get_repo_meta(
    ArtifactStorageClient client, std::string project_id, std::string repo, std::string user,
    text::SecretText token);
rt::awaitable<Result<Decoded<ListRefsResponse>>> artifact_storage_list_refs(
    ArtifactStorageClient client, std::string project_id, std::string repo, std::string user,
    text::SecretText token);
rt::awaitable<Result<Decoded<ListBranchesResponse>>> artifact_storage_list_branches(
    ArtifactStorageClient client, std::string project_id, std::string repo, std::string user,
    text::SecretText token);

// Every page of "{base}/project/{p}/repos?[kind=..&][fresh=true&][after=..&]limit=1000",
// one after another; "project" is the requested id, the trace id the last
// page's.
rt::awaitable<Result<Decoded<ListReposResponse>>> artifact_storage_list_repos(
    ArtifactStorageClient client, std::string project_id, std::optional<std::string> kind);

// Every page of "admin/operations?limit=1000[&after=..]" with the project's
// credential; "repo" is "{project_id}/{repo}" as given.
rt::awaitable<Result<Decoded<ListOperationsResponse>>> artifact_storage_list_operations(
    ArtifactStorageClient client, std::string project_id, std::string repo);

// An empty cursor, or one met before in this listing, is Client
// "{label} returned an empty or repeated pagination cursor"; otherwise it is
// remembered and handed back.
Result<std::string> check_pagination_cursor(std::unordered_set<std::string>& seen,
                                            std::string cursor, std::string_view label);

// {"repo":..,"operations":[..],"next_after":null|".."}
std::string list_operations_response_to_json(const ListOperationsResponse& r);

}  // namespace cloud::sdk
