// The attempts of the git repository methods.
#include "artifact_storage/git_operations.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <tuple>
#include <utility>

#include "artifact_storage/git_credentials.h"
#include "artifact_storage/ingest/ingest_requests.h"
#include "artifact_storage/ingest/ingest_wire.h"
#include "artifact_storage/ingest/push_engine.h"
#include "artifact_storage/merge_report.h"
#include "artifact_storage/repo_endpoints.h"
#include "artifact_storage/repo_request.h"
#include "artifact_storage/repo_tables.h"
#include "artifact_storage/storage_answers.h"
#include "artifact_storage/storage_response.h"
#include "artifact_storage/storage_tables.h"
#include "artifact_storage/storage_writers.h"
#include "artifact_storage/worktree.h"
#include "foundation/codec/base64.h"
#include "foundation/json/record.h"
#include "foundation/json/value.h"
#include "foundation/json/writer.h"
#include "foundation/text/utf8.h"
#include "foundation/text/white_space.h"

namespace cloud::sdk {

// These attempts share one path: resolve a credential for the project or the repository, build and
// send the request, decode the answer, and write it again as JSON text. Some listing and status
// methods hand the whole job to an endpoint function instead. Errors come back as values and end
// the attempt at the first failing step. Creating, deleting and forking a repository use the
// project's credential, while work inside a repository uses the repository's own. The last part
// finds the project id from a token and keeps it in a cell shared through the client, so later
// calls need no request.
struct MergeConflictRecord {
  std::uint32_t version = 0;
  std::string ours_commit;
  std::string theirs_commit;
  std::optional<std::string> base_commit;
  std::vector<ConflictPath> paths;
  std::uint32_t truncated_paths = 0;
};

}  // namespace cloud::sdk

namespace cloud::json {

template <>
struct Record<sdk::MergeConflictRecord> {
  static constexpr std::string_view name = "struct MergeConflictRecord";
  static constexpr Form form = Form::ObjectOnly;
  static constexpr auto fields = std::tuple{
      field<&sdk::MergeConflictRecord::version>("version"),
      field<&sdk::MergeConflictRecord::ours_commit>("ours_commit"),
      field<&sdk::MergeConflictRecord::theirs_commit>("theirs_commit"),
      field<&sdk::MergeConflictRecord::base_commit>("base_commit"),
      field<&sdk::MergeConflictRecord::paths>("paths"),
      field<&sdk::MergeConflictRecord::truncated_paths>("truncated_paths").defaulted(),
  };
};

// The push's answer; the chunk lists and the trace id stay with the caller.
template <>
struct Record<sdk::PushOutcome> {
  static constexpr std::string_view name = "struct PushOutcome";
  // The order of this tuple is the order of the keys in the text that git_push_worktree_json
  // returns; checkpoint is left out when it holds no value.
  static constexpr auto fields = std::tuple{
      field<&sdk::PushOutcome::commit>("commit"),
      field<&sdk::PushOutcome::tree>("tree"),
      field<&sdk::PushOutcome::ref_name>("ref_name"),
      field<&sdk::PushOutcome::created>("created"),
      field<&sdk::PushOutcome::files>("files"),
      field<&sdk::PushOutcome::bytes_total>("bytes_total"),
      field<&sdk::PushOutcome::chunks_total>("chunks_total"),
      field<&sdk::PushOutcome::chunks_uploaded>("chunks_uploaded"),
      field<&sdk::PushOutcome::bytes_uploaded>("bytes_uploaded"),
      field<&sdk::PushOutcome::file_blob_oids>("file_blob_oids"),
      field<&sdk::PushOutcome::checkpoint>("checkpoint").omit_if_absent(),
  };
};

}  // namespace cloud::json

namespace cloud::sdk {

namespace {

namespace asio = boost::asio;

// The map sorts the keys bytewise, so the order in which a caller lists the members has no effect:
// url, repo, trace_id is written as repo, trace_id, url.
std::string sorted_object(const std::map<std::string, std::string>& members) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  for (const auto& [k, v] : members) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
  return out;
}

// Ends the group as soon as one operation fails.
struct CancelOnFailure {
  // The parallel group calls this as each operation completes. An exception or an error result
  // asks for cancellation of whatever still runs; a success returns none and lets the other go on.
  // It is a template because the two listings have different result types.
  template <class T>
  asio::cancellation_type_t operator()(const std::exception_ptr& e, const Result<T>& r) const {
    return (e || !r) ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

json::Result<MergeConflictRecord> read_conflict_record(std::string_view text) {
  return json::read<MergeConflictRecord>(text);
}

// Takes the result of building a request, so a caller can pass build_repo_request's value straight
// in; a build error comes back unchanged and nothing is sent. The response is returned with its
// status for the caller to judge.
rt::awaitable<Result<Response>> send_built(const ArtifactStorageClient& client,
                                           Result<RepoRequest> req) {
  if (!req) co_return std::unexpected(std::move(req.error()));
  co_return co_await send_storage_request(client.http, std::move(req->request));
}

// A repository request whose answer has no body; the trace id on success.
rt::awaitable<Result<std::string>> send_repo_expect_empty(const ArtifactStorageClient& client,
                                                          Result<RepoRequest> req) {
  if (!req) co_return std::unexpected(std::move(req.error()));
  // With no body in the answer, the id made with the request is all there is to report, so it is
  // kept aside before the request is handed over.
  std::string trace = req->trace_id;
  auto sent = co_await send_storage_request(client.http, std::move(req->request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return co_await send_expect_empty(std::move(*sent), std::move(trace));
}

}  // namespace

rt::awaitable<Result<std::string>> git_create_repo_json(ArtifactStorageClient client,
                                                        std::string project_id, std::string repo,
                                                        std::optional<std::string> default_branch) {
  auto cred = co_await artifact_storage_get_project_git_credential(client, project_id);
  if (!cred) co_return std::unexpected(std::move(cred.error()));
  auto trace_id = co_await artifact_storage_create_repo(
      client, project_id, repo, std::move(default_branch), std::nullopt,
      cred->git_username, text::SecretText(cred->token));
  if (!trace_id) co_return std::unexpected(std::move(trace_id.error()));
  // The address is formatted locally from the client's settings and the names, not read from the
  // server's answer, and this happens only once the creation has succeeded.
  std::string url = format_git_repo_url(client, project_id, repo);
  co_return sorted_object({{"repo", repo}, {"trace_id", *trace_id}, {"url", url}});
}

rt::awaitable<Result<std::string>> git_list_repos_json(ArtifactStorageClient client,
                                                       std::string project_id) {
  auto listed = co_await artifact_storage_list_repos(std::move(client), std::move(project_id),
                                                     std::nullopt);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return serialize_list_repos_response(listed->value);
}

rt::awaitable<Result<Done>> git_delete_repo(ArtifactStorageClient client, std::string project_id,
                                            std::string repo) {
  auto cred = co_await artifact_storage_get_project_git_credential(client, project_id);
  if (!cred) co_return std::unexpected(std::move(cred.error()));
  auto r = co_await artifact_storage_delete_repo(client, project_id, repo,
                                                 cred->git_username, text::SecretText(cred->token));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Done{};
}

rt::awaitable<Result<std::string>> git_fork_repo_json(ArtifactStorageClient client,
                                                      std::string project_id, std::string repo,
                                                      std::string base_repo) {
  auto cred = co_await artifact_storage_get_project_git_credential(client, project_id);
  if (!cred) co_return std::unexpected(std::move(cred.error()));
  // The request addresses the new repository, and the one being forked goes in the tail of the
  // path. It is encoded as a single segment so that a slash in its name cannot add a path level.
  auto req = build_repo_request(client, "POST", project_id, repo, "fork/" + encode_path_segment(base_repo),
                                cred->git_username, cred->token);
  auto done = co_await send_repo_expect_empty(client, std::move(req));
  if (!done) co_return std::unexpected(std::move(done.error()));
  std::string url = format_git_repo_url(client, project_id, repo);
  co_return sorted_object(
      {{"base_repo", base_repo}, {"repo", repo}, {"trace_id", *done}, {"url", url}});
}

rt::awaitable<Result<Done>> git_set_repo_status(ArtifactStorageClient client,
                                                std::string project_id, std::string repo,
                                                std::string status) {
  auto r = co_await artifact_storage_set_repo_status(std::move(client), std::move(project_id),
                                                     std::move(repo), std::move(status));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Done{};
}

rt::awaitable<Result<std::string>> git_repo_info_json(ArtifactStorageClient client,
                                                      std::string project_id, std::string repo) {
  auto cred = co_await artifact_storage_get_repo_git_credential(client, project_id, repo);
  if (!cred) co_return std::unexpected(std::move(cred.error()));
  auto ex = co_await asio::this_coro::executor;
  // The group yields the completion order first, then an exception and a result for each operation
  // in the order they were spawned: index 0 is the branches, index 1 the refs. The credential
  // stays in this coroutine's frame until both have completed, so both listings can use it.
  auto [order, branch_fault, branches, ref_fault, refs] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, artifact_storage_list_branches(
              client, project_id, repo, cred->git_username, text::SecretText(cred->token)),
                         asio::deferred),
          asio::co_spawn(ex, artifact_storage_list_refs(
              client, project_id, repo, cred->git_username, text::SecretText(cred->token)),
                         asio::deferred))
          .async_wait(CancelOnFailure{}, asio::use_awaitable);
  // The operation that finished first decides; the other was cancelled.
  for (std::size_t which : order) {
    // Going by completion order reports the real cause. If the refs fail first, order is {1, 0},
    // and their error is returned before the cancelled branch listing is looked at. Going by index
    // would report the cancellation instead. Once the loop ends, both results hold values and can
    // be dereferenced below.
    const std::exception_ptr& fault = which == 0 ? branch_fault : ref_fault;
    // An exception that leaves a spawned coroutine arrives here as a pointer and is not rethrown.
    // It has to be tested before the result, which carries nothing meaningful in that case.
    if (fault) co_return std::unexpected(ClientError::client("repository listing did not finish"));
    if (which == 0 && !branches) co_return std::unexpected(std::move(branches.error()));
    if (which == 1 && !refs) co_return std::unexpected(std::move(refs.error()));
  }
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("repo");
  w.string(repo);
  w.key("url");
  w.string(format_git_repo_url(client, project_id, repo));
  serialize_branches(w, branches->value.branches);
  serialize_refs(w, refs->value.refs);
  w.end_object();
  co_return out;
}

namespace {

// The listing as its table writes it, the repository in the listing's own spelling.
template <class Listing, class List>
rt::awaitable<Result<std::string>> repo_listing_json(ArtifactStorageClient client,
                                                     std::string project_id, std::string repo,
                                                     List list) {
  // Shared by the branch and ref listings; the endpoint function comes in as a parameter, and the
  // listing type selects the record table that writes the answer. The names are passed as copies
  // because the listing needs them again after the credential lookup.
  auto cred = co_await artifact_storage_get_repo_git_credential(client, project_id, repo);
  if (!cred) co_return std::unexpected(std::move(cred.error()));
  Result<Decoded<Listing>> listed =
      co_await list(client, project_id, repo, cred->git_username, text::SecretText(cred->token));
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return json::to_string(listed->value);
}

}  // namespace

rt::awaitable<Result<std::string>> git_list_branches_json(ArtifactStorageClient client,
                                                          std::string project_id, std::string repo) {
  // Not a coroutine itself: it returns the inner awaitable directly. That is sound because the
  // inner coroutine takes its parameters by value, so nothing refers to this function's arguments
  // after it returns.
  return repo_listing_json<ListBranchesResponse>(
      std::move(client), std::move(project_id), std::move(repo), &artifact_storage_list_branches);
}

rt::awaitable<Result<std::string>> git_list_refs_json(ArtifactStorageClient client,
                                                      std::string project_id, std::string repo) {
  return repo_listing_json<ListRefsResponse>(
      std::move(client), std::move(project_id), std::move(repo), &artifact_storage_list_refs);
}

rt::awaitable<Result<Done>> git_delete_branch(ArtifactStorageClient client, std::string project_id,
                                              std::string repo, std::string branch) {
  auto cred = co_await artifact_storage_get_repo_git_credential(client, project_id, repo);
  if (!cred) co_return std::unexpected(std::move(cred.error()));
  // Encoding keeps a branch such as "feature/x" in one path segment; left as it is, its slash
  // would make the path one level deeper.
  auto req = build_repo_request(client, "DELETE", project_id, repo, "branches/" + encode_path_segment(branch),
                                cred->git_username, cred->token);
  auto done = co_await send_repo_expect_empty(client, std::move(req));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return Done{};
}

rt::awaitable<Result<std::string>> git_list_operations_json(ArtifactStorageClient client,
                                                            std::string project_id,
                                                            std::string repo) {
  auto listed = co_await artifact_storage_list_operations(std::move(client), std::move(project_id),
                                                          std::move(repo));
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return list_operations_response_to_json(listed->value);
}

rt::awaitable<Result<std::string>> git_credential_json(ArtifactStorageClient client,
                                                       std::string project_id,
                                                       std::optional<std::string> repo) {
  // Two plain statements: GCC 12 mishandles co_await in both arms of "?:".
  Result<GitCredential> cred = std::unexpected(ClientError::client("no credential"));
  // One of the two arms always runs, so the placeholder error is replaced either way. The test is
  // for presence, so an empty repository name still takes the repository arm.
  if (repo) cred = co_await artifact_storage_get_repo_git_credential(client, project_id, *repo);
  else cred = co_await artifact_storage_get_project_git_credential(client, project_id);
  if (!cred) co_return std::unexpected(std::move(cred.error()));
  co_return git_credential_to_json(*cred);
}

rt::awaitable<Result<std::string>> git_commit_status_json(ArtifactStorageClient client,
                                                          std::string project_id, std::string repo,
                                                          std::string job_id) {
  auto cred = co_await artifact_storage_get_repo_git_credential(client, project_id, repo);
  if (!cred) co_return std::unexpected(std::move(cred.error()));
  auto status = co_await get_commit_job_status(client, cred->git_username, cred->token, project_id,
                                               repo, job_id, std::nullopt);
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return commit_job_status_to_json(status->value);
}

// Writes ours and theirs in every case and the other members only when they are set or differ from
// the default. A preflight of "a" and "b" with nothing else set gives {"ours":"a","theirs":"b"};
// the same merge with preflight off adds "mode":"commit".
std::string merge_request_json(const MergeArgs& a) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("ours");
  w.string(a.ours);
  w.key("theirs");
  w.string(a.theirs);
  if (a.base) {
    w.key("base");
    w.string(*a.base);
  }
  if (a.deep) {
    w.key("deep");
    w.boolean(true);
  }
  // The flag is inverted on the wire: a preflight sends no mode at all, and only a real merge
  // names one.
  if (!a.preflight) {
    w.key("mode");
    w.string("commit");
  }
  if (a.materialize) {
    w.key("policy");
    w.string("materialize");
  }
  if (a.message) {
    w.key("message");
    w.string(*a.message);
  }
  w.end_object();
  return out;
}

rt::awaitable<Result<std::string>> git_merge_json(ArtifactStorageClient client,
                                                  std::string project_id, std::string repo,
                                                  MergeArgs args) {
  auto cred = co_await artifact_storage_get_repo_git_credential(client, project_id, repo);
  if (!cred) co_return std::unexpected(std::move(cred.error()));
  auto req = build_repo_request(client, "POST", project_id, repo, "merge", cred->git_username,
                                cred->token);
  // The body is attached only when the build succeeded; otherwise the error stays in req and
  // send_built returns it.
  if (req) req->request.json_body(merge_request_json(args));
  auto sent = co_await send_built(client, std::move(req));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto report = co_await read_merge_report(std::move(*sent));
  if (!report) co_return std::unexpected(std::move(report.error()));
  co_return merge_report_to_json(*report);
}

rt::awaitable<Result<std::string>> git_commit_conflicts_json(ArtifactStorageClient client,
                                                             std::string project_id,
                                                             std::string repo, std::string commit) {
  auto cred = co_await artifact_storage_get_repo_git_credential(client, project_id, repo);
  if (!cred) co_return std::unexpected(std::move(cred.error()));
  auto sent = co_await send_built(
      client, build_repo_request(client, "GET", project_id, repo,
                                 "commits/" + encode_path_segment(commit) + "/conflicts",
                                 cred->git_username, cred->token));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // A 404 is an ordinary outcome here and becomes the JSON text null as a success. It must be
  // caught before read_record_answer takes over the response.
  if (sent->status() == 404) co_return std::string("null");
  // The answer is decoded and then written again through the same record table, so the caller gets
  // the table's keys and order and not the server's raw text.
  auto record = co_await read_record_answer<MergeConflictRecord>(std::move(*sent), &read_conflict_record);
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return json::to_string(*record);
}

namespace {

// A staged pack is closed and uploaded at this size.
constexpr std::uint64_t kWorktreePackThreshold = 48ull << 20;

std::string push_outcome_to_json(const PushOutcome& o) { return json::to_string(o); }

}  // namespace

rt::awaitable<Result<std::string>> git_push_worktree_json(ArtifactStorageClient client,
                                                          std::string project_id, std::string repo,
                                                          std::string root, std::string branch,
                                                          std::string message,
                                                          std::optional<std::string> expect_oid) {
  // The names are copied here because the push target takes them over further down. With the
  // credential resolved first, a failure returns before the worktree is walked.
  auto cred = co_await artifact_storage_get_repo_git_credential(client, project_id, repo);
  if (!cred) co_return std::unexpected(std::move(cred.error()));
  std::vector<PushFile> entries;
  if (auto walked = collect_worktree_entries(root, entries); !walked)
    co_return std::unexpected(std::move(walked.error()));
  // An empty walk stops here as a client error, so a wrong or empty root never reaches the push as
  // a commit without files.
  if (entries.empty())
    co_return std::unexpected(ClientError::client("no files found under the Git worktree"));
  PushOptions options;
  options.branch = std::move(branch);
  options.message = std::move(message);
  options.expect_oid = std::move(expect_oid);
  // 48 shifted left by 20 is 50,331,648 bytes, that is 48 MiB.
  options.upload_budget = kWorktreePackThreshold;
  RepoTarget target{client, std::move(project_id), std::move(repo), cred->git_username,
                    text::SecretText(cred->token)};
  auto outcome = co_await push_workspace(std::move(target), std::move(entries), std::move(options),
                                         std::nullopt);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return push_outcome_to_json(*outcome);
}

// Reads the token as dot-separated parts, decodes the second as base64url JSON, and returns its
// "iss" string without surrounding white space. "aa.bb.cc" and "aa.bb" both yield the part "bb"; a
// token without a dot is rejected. A part that cannot be decoded or parsed gives one message, and
// readable JSON without a usable "iss" gives the other.
Result<std::string> project_id_from_git_token(std::string_view token) {
  const auto invalid = [] {
    return std::unexpected(ClientError::client("Artifact Storage returned an invalid credential"));
  };
  const auto first = token.find('.');
  if (first == std::string_view::npos) return invalid();
  std::string_view payload = token.substr(first + 1);
  // Without a second dot, find returns npos and substr then keeps the whole remainder.
  payload = payload.substr(0, payload.find('.'));
  auto bytes = codec::base64url_decode(payload);
  if (!bytes) return invalid();
  auto value = json::read<json::Value>(*bytes);
  if (!value) return invalid();
  const auto no_project = [] {
    return std::unexpected(
        ClientError::client("Artifact Storage credential did not contain an authorized project"));
  };
  if (!value->is_object()) return no_project();
  const json::Value* iss = value->find("iss");
  if (!iss || !iss->is_string()) return no_project();
  std::string_view id = iss->as_string();
  // Trim Unicode White_Space from both ends.
  std::size_t begin = 0;
  while (begin < id.size()) {
    std::size_t at = begin;
    // decode_utf8 moves at past the character it read, so begin advances by whole characters.
    // Malformed UTF-8 stops the trimming and is kept as part of the id.
    auto cp = text::decode_utf8(id, at);
    if (!cp || !text::is_white_space(*cp)) break;
    begin = at;
  }
  std::size_t end = id.size();
  while (end > begin) {
    // UTF-8 has to be walked backwards by hand: continuation bytes have the form 10xxxxxx, so
    // start steps back over them to the lead byte. For "abc" followed by a no-break space (C2 A0),
    // end is 5, start goes from 4 to 3, and the decoded character is trimmed, leaving end at 3.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(id[start]) & 0xC0) == 0x80) --start;
    std::size_t at = start;
    auto cp = text::decode_utf8(id, at);
    // The decoded character must finish exactly at end. In "x" followed by a stray byte 80, start
    // falls back to the "x", decoding stops at 1 while end is 2, and the trimming ends there
    // instead of cutting off the "x".
    if (!cp || at != end || !text::is_white_space(*cp)) break;
    end = start;
  }
  // An "iss" that is empty or nothing but white space ends up here, so a returned id has at least
  // one byte.
  if (begin >= end) return no_project();
  return std::string(id.substr(begin, end - begin));
}

rt::awaitable<Result<std::string>> artifact_storage_project_id(ArtifactStorageClient client) {
  ArtifactStorageProjectCell& cell = *client.project;
  // The acquire load pairs with the release store at the end: a caller that sees ready as true
  // also sees the finished project_id and may read it without the lock.
  if (cell.ready.load(std::memory_order_acquire)) co_return *cell.project_id;
  auto guard = co_await cell.lock.scoped_lock();
  if (!guard) co_return std::unexpected(ClientError::client("project lookup was cancelled"));
  // Callers that queued on the lock while another did the lookup find the id here and skip their
  // own mint. The lock stays held across the mint, unlike in the credential cache, so one lookup
  // serves all who wait.
  if (cell.ready.load(std::memory_order_acquire)) co_return *cell.project_id;
  std::optional<GitCredential> cred = git_credential_from_env();
  if (!cred) {
    // This mints directly because a cache key needs the project id, which is what is being looked
    // up. A failure leaves ready false, so the next call tries again.
    auto minted = co_await artifact_storage_mint_git_token(client, std::nullopt);
    if (!minted) co_return std::unexpected(std::move(minted.error()));
    cred = std::move(*minted);
  }
  auto project = project_id_from_git_token(cred->token);
  if (!project) co_return std::unexpected(std::move(project.error()));
  GitCredentialCacheKey key{*project, std::nullopt};  // named: see the note on http::Request
  // The cache's lock is taken while cell.lock is held; code that took the two in the reverse order
  // could deadlock. A credential too near its expiry is not stored, but the id read from it is
  // still kept.
  co_await cache_git_credential(client, std::move(key), *cred);
  // The id must be written before ready is set, since readers on the fast path look at it as soon
  // as the flag is true. After that it must not change, because they read it without a lock.
  cell.project_id = *project;
  cell.ready.store(true, std::memory_order_release);
  co_return std::move(*project);
}

}  // namespace cloud::sdk
