// Repository endpoints and the paged listings.
#include "artifact_storage/repo_endpoints.h"

#include <tuple>
#include <utility>

#include "artifact_storage/direct_request.h"
#include "artifact_storage/git_credentials.h"
#include "artifact_storage/repo_request.h"
#include "artifact_storage/repo_tables.h"
#include "artifact_storage/storage_response.h"
#include "artifact_storage/storage_tables.h"
#include "artifact_storage/storage_writers.h"
#include "foundation/json/writer.h"
#include "foundation/url/url.h"

namespace cloud::sdk {

namespace {

// Held as text because the query pairs are string views. The operation listing spells its own 1000
// inside its sub-path, so a new page size has to be set in both places.
constexpr std::string_view kPageLimit = "1000";

// Sent once, status checked, the whole body decoded with its member path.
template <class T>
rt::awaitable<Result<Decoded<T>>> fetch_record(const ArtifactStorageClient& client,
                                               RequestBuilder request, std::string trace_id) {
  // The request is moved away here, which is why the trace id travels as a separate argument and
  // can still be paired with the decoded value at the end. An error carries no trace id.
  auto sent = co_await send_storage_request(client.http, std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto value = co_await read_artifact_record<T>(std::move(*sent));
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return Decoded<T>{std::move(*value), std::move(trace_id)};
}

// Common path of the metadata, refs and branches reads: T picks the decoder, sub_path the address.
// The parameters are taken by value so that the coroutine's frame owns them while it is suspended.
// The helpers below only get references and views into that frame, which is sound because each is
// finished or awaited before the frame ends.
template <class T>
rt::awaitable<Result<Decoded<T>>> get_repo_record(ArtifactStorageClient client,
                                                  std::string project_id, std::string repo,
                                                  std::string sub_path, std::string user,
                                                  text::SecretText token) {
  auto req = build_repo_request(client, "GET", project_id, repo, sub_path, user, token.view());
  if (!req) co_return std::unexpected(std::move(req.error()));
  co_return co_await fetch_record<T>(client, std::move(req->request), std::move(req->trace_id));
}

// Shared by delete and the status change, which go out a single time, whereas create is sent
// through send_direct_with_retry. The client is a reference, so a caller has to await this while
// its own copy is alive, as both do.
rt::awaitable<Result<std::string>> send_once_expect_empty(const ArtifactStorageClient& client,
                                                          RepoRequest req) {
  auto sent = co_await send_storage_request(client.http, std::move(req.request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return co_await send_expect_empty(std::move(*sent), std::move(req.trace_id));
}

}  // namespace

// Keeps a listing from going round in circles: a cursor is accepted only if this listing has not
// met it yet. With the answers "a", "b", "a" the third is refused, where following it would fetch
// the same pages again. The set belongs to one listing and must start empty with it.
Result<std::string> check_pagination_cursor(std::unordered_set<std::string>& seen,
                                            std::string cursor, std::string_view label) {
  if (cursor.empty() || seen.contains(cursor))
    return std::unexpected(ClientError::client(std::string(label) +
                                               " returned an empty or repeated pagination cursor"));
  // The set takes a copy, so the cursor itself can still be returned to the caller.
  seen.insert(cursor);
  return cursor;
}

rt::awaitable<Result<std::string>> artifact_storage_create_repo(
    ArtifactStorageClient client, std::string project_id, std::string repo,
    std::optional<std::string> default_branch, std::optional<std::string> kind, std::string user,
    text::SecretText token) {
  // Runs before the body is written, so a refused name ends the call without a request.
  auto req = build_repo_request(client, "POST", project_id, repo, std::nullopt, user, token.view());
  if (!req) co_return std::unexpected(std::move(req.error()));
  // The inner scope ends the writer before the body is moved into the request, so no writer is
  // left holding on to the moved string.
  std::string body;
  {
    json::Writer w(body);
    w.begin_object();
    w.key("default_branch");
    // Only an absent branch becomes "main"; an empty string given by the caller is sent as it is.
    w.string(default_branch ? *default_branch : std::string("main"));
    // Without a kind the member is left out, not written as null. No branch and kind "filesystem"
    // give {"default_branch":"main","kind":"filesystem"}.
    if (kind) {
      w.key("kind");
      w.string(*kind);
    }
    w.end_object();
  }
  req->request.json_body(std::move(body));
  auto sent = co_await send_direct_with_retry(client, std::move(req->request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return co_await send_expect_empty(std::move(*sent), std::move(req->trace_id));
}

rt::awaitable<Result<std::string>> artifact_storage_delete_repo(
    ArtifactStorageClient client, std::string project_id, std::string repo, std::string user,
    text::SecretText token) {
  // The name check inside matters most here: an empty name would otherwise leave a DELETE
  // addressed to ".../repos/", with no repository in it.
  auto req = build_repo_request(client, "DELETE", project_id, repo, std::nullopt, user, token.view());
  if (!req) co_return std::unexpected(std::move(req.error()));
  co_return co_await send_once_expect_empty(client, std::move(*req));
}

rt::awaitable<Result<std::string>> artifact_storage_set_repo_status(
    ArtifactStorageClient client, std::string project_id, std::string repo, std::string status) {
  // The credential is resolved before the name is checked, so a refused name is reported only
  // after this lookup has succeeded.
  auto cred = co_await artifact_storage_get_project_git_credential(client, project_id);
  if (!cred) co_return std::unexpected(std::move(cred.error()));
  // The sub-path is appended as given, so the status has to be encoded here: "a&b" becomes
  // "status?status=a%26b" and cannot start a second parameter.
  auto req = build_repo_request(client, "PUT", project_id, repo,
                                "status?status=" + encode_path_segment(status), cred->git_username,
                                cred->token);
  if (!req) co_return std::unexpected(std::move(req.error()));
  co_return co_await send_once_expect_empty(client, std::move(*req));
}

rt::awaitable<Result<Decoded<RepoMetaInfo>>> artifact_storage_get_repo_meta(
    ArtifactStorageClient client, std::string project_id, std::string repo, std::string user,
    text::SecretText token) {
  // The literal is the part below the repository, giving "{base}/project/{p}/repos/{r}/meta".
  // Everything else is moved on into the shared read's frame.
  co_return co_await get_repo_record<RepoMetaInfo>(std::move(client), std::move(project_id),
                                                   std::move(repo), "meta", std::move(user),
                                                   std::move(token));
}

rt::awaitable<Result<Decoded<ListRefsResponse>>> artifact_storage_list_refs(
    ArtifactStorageClient client, std::string project_id, std::string repo, std::string user,
    text::SecretText token) {
  co_return co_await get_repo_record<ListRefsResponse>(std::move(client), std::move(project_id),
                                                       std::move(repo), "refs", std::move(user),
                                                       std::move(token));
}

rt::awaitable<Result<Decoded<ListBranchesResponse>>> artifact_storage_list_branches(
    ArtifactStorageClient client, std::string project_id, std::string repo, std::string user,
    text::SecretText token) {
  co_return co_await get_repo_record<ListBranchesResponse>(
      std::move(client), std::move(project_id), std::move(repo), "branches", std::move(user),
      std::move(token));
}

rt::awaitable<Result<Decoded<ListReposResponse>>> artifact_storage_list_repos(
    ArtifactStorageClient client, std::string project_id, std::optional<std::string> kind) {
  auto cred = co_await artifact_storage_get_project_git_credential(client, project_id);
  if (!cred) co_return std::unexpected(std::move(cred.error()));
  std::optional<std::string> cursor;
  std::unordered_set<std::string> seen;
  // Carries the requested id, whatever id the pages name. Its next_after stays empty to the end,
  // since the result is returned only once no page is left.
  ListReposResponse all{project_id, {}, std::nullopt};
  std::string trace_id;
  // Leaves only on a page without a further cursor or on an error. An error on a later page drops
  // the repositories gathered so far, so a caller gets the full listing or none.
  for (;;) {
    // Holds views into kind and cursor, so it is built anew on each turn and must be encoded into
    // the URL before cursor is assigned again.
    std::vector<std::pair<std::string_view, std::string_view>> query;
    if (kind) query.emplace_back("kind", *kind);
    // Depends on the exact kind "filesystem". With that kind and the cursor "c1" the query is
    // kind=filesystem&fresh=true&after=c1&limit=1000.
    if (kind && *kind == "filesystem") query.emplace_back("fresh", "true");
    if (cursor) query.emplace_back("after", *cursor);
    query.emplace_back("limit", kPageLimit);
    const std::string url = client.base_url + "/project/" + encode_path_segment(project_id) +
                            "/repos?" + url::form_urlencode(query);
    // Built directly and not through build_repo_request, because this address names a project and
    // has no repository name to check.
    RepoRequest req =
        new_git_service_request(client.http, "GET", url, cred->git_username, cred->token);
    // Copied before the request's own id is moved away below; each turn overwrites it.
    trace_id = req.trace_id;
    auto page = co_await fetch_record<ListReposResponse>(client, std::move(req.request),
                                                         std::move(req.trace_id));
    if (!page) co_return std::unexpected(std::move(page.error()));
    for (auto& r : page->value.repos) all.repos.push_back(std::move(r));
    // An absent cursor means the last page. One that is present but empty goes on to the check and
    // is an error there.
    if (!page->value.next_after) break;
    auto next = check_pagination_cursor(seen, std::move(*page->value.next_after), "repository listing");
    if (!next) co_return std::unexpected(std::move(next.error()));
    cursor = std::move(*next);
  }
  co_return Decoded<ListReposResponse>{std::move(all), std::move(trace_id)};
}

rt::awaitable<Result<Decoded<ListOperationsResponse>>> artifact_storage_list_operations(
    ArtifactStorageClient client, std::string project_id, std::string repo) {
  auto cred = co_await artifact_storage_get_project_git_credential(client, project_id);
  if (!cred) co_return std::unexpected(std::move(cred.error()));
  std::optional<std::string> cursor;
  std::unordered_set<std::string> seen;
  // The label joins both names unencoded, unlike the URL, where each is a percent-encoded segment.
  ListOperationsResponse all{project_id + "/" + repo, {}, std::nullopt};
  std::string trace_id;
  for (;;) {
    // Rebuilt from the start on each turn, so a page carries one "after" at most. The cursor is
    // encoded by hand because build_repo_request takes the query as it stands: "x/y" is sent as
    // "&after=x%2Fy".
    std::string sub_path = "admin/operations?limit=1000";
    if (cursor) sub_path += "&after=" + encode_path_segment(*cursor);
    auto req = build_repo_request(client, "GET", project_id, repo, sub_path, cred->git_username,
                                  cred->token);
    // The name is checked again for every page; a bad one already fails on the first turn, before
    // any listing request.
    if (!req) co_return std::unexpected(std::move(req.error()));
    trace_id = req->trace_id;
    auto page = co_await fetch_record<ListOperationsResponse>(client, std::move(req->request),
                                                              std::move(req->trace_id));
    if (!page) co_return std::unexpected(std::move(page.error()));
    for (auto& op : page->value.operations) all.operations.push_back(std::move(op));
    if (!page->value.next_after) break;
    auto next = check_pagination_cursor(seen, std::move(*page->value.next_after), "operation listing");
    if (!next) co_return std::unexpected(std::move(next.error()));
    cursor = std::move(*next);
  }
  co_return Decoded<ListOperationsResponse>{std::move(all), std::move(trace_id)};
}

std::string list_operations_response_to_json(const ListOperationsResponse& r) {
  // Written through the Record table in repo_tables.h, so a new field of the struct needs an entry
  // there as well.
  return json::to_string(r);
}

}  // namespace cloud::sdk
