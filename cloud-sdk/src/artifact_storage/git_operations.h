#pragma once
// One attempt of each git repository method of CloudApiClient: resolve the
// credential, send the repository requests, write the result as compact JSON
// text. The Python layer repeats an attempt under its retry loop.

#include <optional>
#include <string>
#include <variant>

#include "artifact_storage/artifact_storage_client.h"
#include "core/client_error.h"
#include "foundation/runtime/runtime.h"

namespace cloud::sdk {

using Done = std::monostate;

// Members sorted by name: {"repo","trace_id","url"}.
rt::awaitable<Result<std::string>> git_create_repo_json(ArtifactStorageClient client,
                                                        std::string project_id, std::string repo,
                                                        std::optional<std::string> default_branch);
rt::awaitable<Result<std::string>> git_list_repos_json(ArtifactStorageClient client,
                                                       std::string project_id);
rt::awaitable<Result<Done>> git_delete_repo(ArtifactStorageClient client, std::string project_id,
                                            std::string repo);
// {"base_repo","repo","trace_id","url"}
rt::awaitable<Result<std::string>> git_fork_repo_json(ArtifactStorageClient client,
                                                      std::string project_id, std::string repo,
                                                      std::string base_repo);
// "readonly" archives, "active" restores.
rt::awaitable<Result<Done>> git_set_repo_status(ArtifactStorageClient client,
                                                std::string project_id, std::string repo,
                                                std::string status);
// {"repo","url","branches","refs"}: both listings in flight at once, the
// first failure ends the attempt.
rt::awaitable<Result<std::string>> git_repo_info_json(ArtifactStorageClient client,
                                                      std::string project_id, std::string repo);
rt::awaitable<Result<std::string>> git_list_branches_json(ArtifactStorageClient client,
                                                          std::string project_id, std::string repo);
rt::awaitable<Result<std::string>> git_list_refs_json(ArtifactStorageClient client,
                                                      std::string project_id, std::string repo);
rt::awaitable<Result<Done>> git_delete_branch(ArtifactStorageClient client, std::string project_id,
                                              std::string repo, std::string branch);
rt::awaitable<Result<std::string>> git_list_operations_json(ArtifactStorageClient client,
                                                            std::string project_id,
                                                            std::string repo);
rt::awaitable<Result<std::string>> git_credential_json(ArtifactStorageClient client,
                                                       std::string project_id,
                                                       std::optional<std::string> repo);
rt::awaitable<Result<std::string>> git_commit_status_json(ArtifactStorageClient client,
                                                          std::string project_id, std::string repo,
                                                          std::string job_id);

struct MergeArgs {
  std::string ours;
  std::string theirs;
  bool preflight = false;
  bool deep = false;
  bool materialize = false;
  std::optional<std::string> message;
  std::optional<std::string> base;
};
// The request body: ours, theirs, base?, deep?, mode?, policy?, message?.
std::string merge_request_json(const MergeArgs& a);
// The report, also from a 409 answer that carries one.
rt::awaitable<Result<std::string>> git_merge_json(ArtifactStorageClient client,
                                                  std::string project_id, std::string repo,
                                                  MergeArgs args);
// The conflict record, or "null" for a 404 answer.
rt::awaitable<Result<std::string>> git_commit_conflicts_json(ArtifactStorageClient client,
                                                             std::string project_id,
                                                             std::string repo, std::string commit);

// Walks `root` with git's ignore rules and pushes what git would track as
// one commit on `branch`; the push outcome.
rt::awaitable<Result<std::string>> git_push_worktree_json(ArtifactStorageClient client,
                                                          std::string project_id, std::string repo,
                                                          std::string root, std::string branch,
                                                          std::string message,
                                                          std::optional<std::string> expect_oid);

// The "iss" of the git token's payload, looked up once per client: later
// calls answer from the client's project cell.
rt::awaitable<Result<std::string>> artifact_storage_project_id(ArtifactStorageClient client);
// The project named by a token's payload, or the Client error that says why
// there is none.
Result<std::string> project_id_from_git_token(std::string_view token);

}  // namespace cloud::sdk
