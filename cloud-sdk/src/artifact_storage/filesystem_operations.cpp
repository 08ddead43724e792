// The attempts of the native filesystem methods.
#include "artifact_storage/filesystem_operations.h"

#include <charconv>
#include <unordered_set>

#include "artifact_storage/direct_request.h"
#include "artifact_storage/filesystem/native_checks.h"
#include "artifact_storage/filesystem/native_publish.h"
#include "artifact_storage/filesystem/native_read.h"
#include "artifact_storage/filesystem/native_records.h"
#include "artifact_storage/filesystem/native_tables.h"
#include "artifact_storage/git_credentials.h"
#include "artifact_storage/repo_endpoints.h"
#include "artifact_storage/repo_request.h"
#include "artifact_storage/repo_tables.h"
#include "artifact_storage/storage_response.h"
#include "artifact_storage/storage_tables.h"
#include "artifact_storage/storage_writers.h"
#include "core/client.h"
#include "foundation/codec/uuid.h"
#include "foundation/json/writer.h"
#include "foundation/url/url.h"

namespace cloud::sdk {

// One page of a directory listing. The truncated flag decides whether another page is asked for;
// next_after is looked at only when it is set.
struct TreePage {
  std::vector<TreeEntry> entries;
  bool truncated = false;
  std::optional<std::string> next_after;
};

// Decoded from the answer to a retain request and written out again through the same table, so
// these members are what the caller receives.
struct NativeFilesystemSnapshotRetentionResponse {
  std::string snapshot_id;
  std::string snapshot_class;
  std::optional<std::string> message;
};

// Unlike TreePage it has no truncated flag: a missing next_after is what ends the listing.
struct NativeFilesystemSnapshotPage {
  std::vector<NativeFilesystemSnapshot> snapshots;
  std::optional<std::string> next_after;
};

}  // namespace cloud::sdk

namespace cloud::json {

// The tables of the page types have to be declared before the functions below decode them, which
// is why the sdk namespace is closed and opened again around this block.
template <>
struct Record<sdk::TreePage> {
  static constexpr std::string_view name = "struct TreePage";
  static constexpr auto fields = std::tuple{
      field<&sdk::TreePage::entries>("entries"),
      field<&sdk::TreePage::truncated>("truncated"),
      field<&sdk::TreePage::next_after>("next_after"),
  };
};

template <>
struct Record<sdk::NativeFilesystemSnapshotRetentionResponse> {
  static constexpr std::string_view name = "struct NativeFilesystemSnapshotRetentionResponse";
  // A short array is refused, optional members included.
  static constexpr std::size_t positional_minimum = 3;
  static constexpr auto fields = std::tuple{
      field<&sdk::NativeFilesystemSnapshotRetentionResponse::snapshot_id>("snapshot_id"),
      field<&sdk::NativeFilesystemSnapshotRetentionResponse::snapshot_class>("snapshot_class"),
      field<&sdk::NativeFilesystemSnapshotRetentionResponse::message>("message"),
  };
};

template <>
struct Record<sdk::NativeFilesystemSnapshotPage> {
  static constexpr std::string_view name = "struct NativeFilesystemSnapshotPage";
  // Both places must be present in the array form, although next_after is optional.
  static constexpr std::size_t positional_minimum = 2;
  static constexpr auto fields = std::tuple{
      field<&sdk::NativeFilesystemSnapshotPage::snapshots>("snapshots"),
      field<&sdk::NativeFilesystemSnapshotPage::next_after>("next_after"),
  };
};

}  // namespace cloud::json

namespace cloud::sdk {

namespace {

// Sent when creating and listing, and compared with the kind of an existing repo when a create is
// found to have gone through earlier.
constexpr std::string_view kFilesystemKind = "filesystem";

// {"<key>": [...]} with each record's keys in byte order, as the listings answer.
template <class T>
std::string sorted_list_json(std::string_view key, const std::vector<T>& records) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key(key);
  // The records become JSON values first because the sorted key order is chosen in that
  // conversion.
  w.value(json::to_value(records, json::ObjectOrder::Sorted));
  w.end_object();
  return out;
}

// Sends with the in-operation resends, checks the status, decodes the whole
// body as T keeping the failing member's path.
template <class T>
rt::awaitable<Result<T>> send_and_decode_artifact_json(const ArtifactStorageClient& client,
                                                       RepoRequest request) {
  // Only a failure to get an answer ends here; a non-2xx status becomes an error inside
  // read_artifact_record, so callers see either a decoded T or an error.
  auto sent = co_await send_direct_with_retry(client, std::move(request.request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return co_await read_artifact_record<T>(std::move(*sent));
}

// The shared answer of create and fork. The trace id is an empty string when create recognises the
// work of an earlier attempt.
std::string branch_and_trace(std::string_view branch, std::string_view trace_id) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("default_branch");
  w.string(branch);
  w.key("trace_id");
  w.string(trace_id);
  w.end_object();
  return out;
}

// Each "/"-separated segment percent-encoded on its own.
std::string encode_file_path(std::string_view path) {
  // Slashes are copied as they are and the text between them is encoded, so "a b/c" becomes
  // "a%20b/c". Encoding the path in one go would also escape the separators.
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    // Without a further slash the count is far larger than the rest of the path, and substr cuts
    // it down to what remains, which gives the last segment.
    out += encode_path_segment(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// Bytes are read as unsigned, so those from 0x80 up exceed 0x7e and are refused. An empty value
// passes; callers that need content test for that themselves.
bool visible_ascii_or_tab(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// The total after the last "/" of a Content-Range value: "+"? digits.
std::optional<std::uint64_t> content_range_total(std::string_view v) {
  if (!visible_ascii_or_tab(v)) return std::nullopt;
  const std::size_t slash = v.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view digits = v.substr(slash + 1);
  // from_chars does not accept a leading plus sign, so it is taken off by hand, once.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // All characters are digits by now, so what can still fail is a number above
  // 18446744073709551615, which gives none instead of a wrapped value.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// The proxy must serve exactly the content the read plan described.
rt::awaitable<Result<std::string>> read_through_proxy(const ArtifactStorageClient& client,
                                                      const std::string& project_id,
                                                      const std::string& name,
                                                      const std::string& url_path,
                                                      const std::optional<std::string>& snapshot,
                                                      const GitCredential& cred,
                                                      const NativeReadIdentity& plan) {
  // url_path is already encoded by encode_file_path; encoding it again would turn "%20" into
  // "%2520".
  std::string sub_path = "fs/files/" + url_path;
  if (snapshot) sub_path += "?snapshot=" + *snapshot;
  auto req = build_repo_request(client, "GET", project_id, name, sub_path, cred.git_username,
                                cred.token);
  if (!req) co_return std::unexpected(std::move(req.error()));
  auto sent = co_await send_direct_with_retry(client, std::move(req->request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto checked = co_await check_artifact_storage_response(std::move(*sent));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // This refers into the checked response, so all header checks have to come before the body is
  // read, which moves that response away.
  const http::Headers& headers = checked->headers();

  // An empty identity is treated like a missing one, and both are told apart from an identity that
  // differs from the plan's.
  auto id = http::find_header(headers, "x-quillmarsh-content-id");
  if (!id || id->empty() || !visible_ascii_or_tab(*id))
    co_return std::unexpected(native_read_error("filesystem proxy omitted content identity"));
  if (*id != plan.content_id)
    co_return std::unexpected(
        native_read_error("filesystem proxy changed the read-plan content identity"));
  auto algorithm = http::find_header(headers, "x-quillmarsh-content-hash-algorithm");
  if (!algorithm || !visible_ascii_or_tab(*algorithm))
    co_return std::unexpected(
        native_read_error("filesystem proxy omitted its content hash algorithm"));
  if (*algorithm != plan.hash_algorithm)
    co_return std::unexpected(
        native_read_error("filesystem proxy changed the read-plan hash algorithm"));

  // Content-Range goes first because its total is that of the whole file, while the announced
  // length covers just the body sent. A Content-Range that cannot be parsed is an error, with no
  // fallback to the length.
  std::optional<std::uint64_t> total;
  if (auto range = http::find_header(headers, "content-range"))
    total = content_range_total(*range);
  else
    total = announced_length(headers);
  if (!total) co_return std::unexpected(native_read_error("filesystem proxy omitted total size"));
  if (*total != plan.logical_len)
    co_return std::unexpected(
        native_read_error("filesystem proxy changed the read-plan logical length"));

  // The length expected of the body is the plan's, which the headers have just been found to agree
  // with.
  auto bytes = co_await read_response_bytes(std::move(*checked), plan.logical_len);
  if (!bytes)
    co_return std::unexpected(
        native_read_error("filesystem proxy body did not match the requested logical length"));
  // The headers only state an identity; this checks the received bytes themselves against the
  // plan's length, id and hash algorithm before they are handed out.
  if (auto ok = verify_native_read(*bytes, plan.logical_len, plan.content_id, plan.hash_algorithm);
      !ok)
    co_return std::unexpected(std::move(ok.error()));
  co_return std::move(*bytes);
}

// Publishes one set of changes under an operation id and answers with the publication result as
// sorted JSON. The two public push methods differ only in which changes they leave in before
// coming here.
rt::awaitable<Result<std::string>> push(ArtifactStorageClient client, FilesystemPush push) {
  std::string operation_id;
  // A caller's key is used unchanged, so calling again with the same key names the same operation.
  // Without one a fresh id is made in each call, and a second call counts as a different
  // operation.
  if (push.idempotency_key) {
    operation_id = std::move(*push.idempotency_key);
  } else {
    auto id = codec::new_uuid_v4();
    if (!id) co_return std::unexpected(ClientError::client("operation id: " + id.error()));
    operation_id = "sdk-";
    id->append_to(operation_id);
  }
  auto cred = co_await artifact_storage_get_repo_git_credential(client, push.project_id, push.name);
  if (!cred) co_return std::unexpected(std::move(cred.error()));
  // Client, names and user name are copied, while the changes, message and operation id are moved
  // in, so push must not be read for those afterwards.
  NativePublishRequest request{client,
                               push.project_id,
                               push.name,
                               cred->git_username,
                               text::SecretText(cred->token),
                               std::move(push.changes),
                               std::move(push.message),
                               std::move(operation_id)};
  auto published = co_await publish_native_changes(std::move(request));
  if (!published) co_return std::unexpected(std::move(published.error()));
  co_return json::to_string(json::to_value(*published, json::ObjectOrder::Sorted));
}

}  // namespace

// True when the service may have carried out the request although no success was seen: a timeout,
// or a status from 500 to 599. A 409 or 404 is a definite answer and gives false, as does a
// failure with neither a timeout nor a status.
bool is_ambiguous_failure(const ClientError& e) {
  if (e.is_timeout()) return true;
  auto status = e.server_status();
  return status && *status >= 500 && *status <= 599;
}

// Accepts an empty ref and the two spellings of the main branch. The error text comes from the
// caller, so the message can name the operation that was refused.
Result<void> check_native_main_head(std::string_view ref, std::string_view message) {
  if (ref.empty() || ref == "main" || ref == "refs/heads/main") return {};
  return std::unexpected(ClientError::client(std::string(message)));
}

// One attempt at creating. The flag is shared between attempts: if the first times out, it is set
// and the error returned; when the next attempt is then answered 409, the existing repo is looked
// up and reported as created. A 409 with the flag unset stays an error, because the name was taken
// by someone else's create.
rt::awaitable<Result<std::string>> api_client_create_filesystem(ArtifactStorageClient client,
                                                                       std::string project_id,
                                                                       std::string name,
                                                                       LostResponseFlag lost) {
  auto cred = co_await artifact_storage_get_project_git_credential(client, project_id);
  if (!cred) co_return std::unexpected(std::move(cred.error()));
  auto trace_id = co_await artifact_storage_create_repo(
      client, project_id, name, std::string("main"), std::string(kFilesystemKind),
      cred->git_username, text::SecretText(cred->token));
  if (trace_id) co_return branch_and_trace("main", *trace_id);
  if (trace_id.error().server_status() == 409 && lost->load()) {
    // An earlier attempt's create went through; its answer was lost.
    auto meta = co_await artifact_storage_get_repo_meta(
        client, project_id, name, cred->git_username, text::SecretText(cred->token));
    if (!meta) co_return std::unexpected(std::move(meta.error()));
    // The name may belong to a repo of another kind, which this create cannot have made, so that
    // is reported as a conflict and not as success.
    if (meta->value.kind != kFilesystemKind)
      co_return std::unexpected(
          ClientError::client("a non-filesystem repo named " + name + " already exists"));
    // The branch comes from the repo's own record, and the trace id is empty because that of the
    // successful create is not known.
    co_return branch_and_trace(meta->value.default_branch, "");
  }
  // Set after the 409 check, so an attempt is judged by what earlier attempts left behind and not
  // by its own failure. It is not cleared here again.
  if (is_ambiguous_failure(trace_id.error())) lost->exchange(true);
  co_return std::unexpected(std::move(trace_id.error()));
}

// One attempt at deleting, with the same shared flag as create. Here the sign that an earlier
// attempt went through is a 404.
rt::awaitable<Result<std::string>> api_client_delete_filesystem(ArtifactStorageClient client,
                                                                       std::string project_id,
                                                                       std::string name,
                                                                       LostResponseFlag lost) {
  auto cred = co_await artifact_storage_get_project_git_credential(client, project_id);
  if (!cred) co_return std::unexpected(std::move(cred.error()));
  auto trace_id = co_await artifact_storage_delete_repo(
      client, project_id, name, cred->git_username, text::SecretText(cred->token));
  if (trace_id) co_return std::move(*trace_id);
  // The filesystem is gone as asked, so this is success, with an empty string in place of the
  // unknown trace id. With the flag unset, a 404 is passed on as an error.
  if (trace_id.error().server_status() == 404 && lost->load()) co_return std::string();
  if (is_ambiguous_failure(trace_id.error())) lost->exchange(true);
  co_return std::unexpected(std::move(trace_id.error()));
}

// Creates the filesystem `name` from `base`: the request is addressed to the new name and carries
// the source in its path.
rt::awaitable<Result<std::string>> api_client_fork_filesystem(
    ArtifactStorageClient client, std::string project_id, std::string name, std::string base,
    std::optional<std::string> snapshot) {
  auto cred = co_await artifact_storage_get_project_git_credential(client, project_id);
  if (!cred) co_return std::unexpected(std::move(cred.error()));
  std::string sub_path = "fork/" + encode_path_segment(base);
  // Left out, no snapshot query is sent at all. When given, it must parse to an actual id; a
  // version that means the head is refused here, although the read methods accept it.
  if (snapshot) {
    auto id = parse_native_version(*snapshot);
    if (!id) co_return std::unexpected(std::move(id.error()));
    if (!*id)
      co_return std::unexpected(
          ClientError::client("filesystem fork snapshot must be a 64-character snapshot id"));
    sub_path += "?snapshot=" + encode_path_segment(**id);
  }
  auto req = build_repo_request(client, "POST", project_id, name, sub_path, cred->git_username,
                                cred->token);
  if (!req) co_return std::unexpected(std::move(req.error()));
  auto sent = co_await send_direct_with_retry(client, std::move(req->request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // The request was moved out of req above, but its trace id is a separate member and can still be
  // taken.
  auto trace_id = co_await send_expect_empty(std::move(*sent), std::move(req->trace_id));
  if (!trace_id) co_return std::unexpected(std::move(trace_id.error()));
  co_return branch_and_trace("main", *trace_id);
}

// Asks the service for repos of the filesystem kind, so no filtering is done on the answer. No git
// credential is fetched in this method, unlike in its neighbours.
rt::awaitable<Result<std::string>> api_client_list_filesystems(ArtifactStorageClient client,
                                                                      std::string project_id) {
  auto listed = co_await artifact_storage_list_repos(std::move(client), std::move(project_id),
                                                     std::string(kFilesystemKind));
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return serialize_list_repos_response(listed->value);
}

// Uses the project's credential, as create, delete and fork do; the methods that work on the "fs/"
// paths take the one of the repo.
rt::awaitable<Result<std::string>> api_client_filesystem_meta(ArtifactStorageClient client,
                                                                     std::string project_id,
                                                                     std::string name) {
  auto cred = co_await artifact_storage_get_project_git_credential(client, project_id);
  if (!cred) co_return std::unexpected(std::move(cred.error()));
  auto meta = co_await artifact_storage_get_repo_meta(
      client, project_id, name, cred->git_username, text::SecretText(cred->token));
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  co_return json::to_string(meta->value);
}

rt::awaitable<Result<std::string>> api_client_read_filesystem_file(
    ArtifactStorageClient client, std::string project_id, std::string name, std::string path,
    std::string version) {
  // Version and path are checked before the credential is fetched, so bad input fails without a
  // request.
  auto snapshot = parse_native_version(version);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  if (auto ok = validate_native_filesystem_path(path); !ok)
    co_return std::unexpected(std::move(ok.error()));
  const std::string url_path = encode_file_path(path);
  auto cred = co_await artifact_storage_get_repo_git_credential(client, project_id, name);
  if (!cred) co_return std::unexpected(std::move(cred.error()));
  // The direct road is tried first, for the whole file, since no range is passed.
  auto outcome = co_await read_native_file(client, project_id, name, url_path, *cred, *snapshot,
                                           std::nullopt);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (auto* content = std::get_if<NativeReadContent>(&*outcome))
    co_return std::move(content->bytes);
  // The same snapshot is asked for, and the plan's identity goes along. If the head was read and
  // has moved since the plan was made, the identity check turns that into an error and no other
  // content is returned.
  co_return co_await read_through_proxy(client, project_id, name, url_path, *snapshot, *cred,
                                        std::get<NativeReadIdentity>(*outcome));
}

// Collects all pages of a directory listing into one sorted-key answer. Nothing is returned until
// the last page is in, so an error on a later page drops the entries gathered before it.
rt::awaitable<Result<std::string>> api_client_list_filesystem_tree(
    ArtifactStorageClient client, std::string project_id, std::string name, std::string dir_path,
    std::string version) {
  std::vector<TreeEntry> entries;
  std::optional<std::string> cursor;
  // The cursors already followed. With answers "a", "b", "a" the third page ends the loop with an
  // error; without this set it would run for ever.
  std::unordered_set<std::string> seen;
  for (;;) {
    // An empty dir_path is not validated and goes out as an empty path value.
    if (!dir_path.empty())
      if (auto ok = validate_native_filesystem_path(dir_path); !ok)
        co_return std::unexpected(std::move(ok.error()));
    auto snapshot = parse_native_version(version);
    if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
    // Holds views into snapshot, dir_path and cursor, so these must stay unchanged until the query
    // is encoded below; cursor is replaced only at the end of the round.
    std::vector<std::pair<std::string_view, std::string_view>> query;
    if (*snapshot) query.emplace_back("snapshot", **snapshot);
    query.emplace_back("path", dir_path);
    if (cursor) query.emplace_back("after", *cursor);
    query.emplace_back("limit", "1000");
    // Fetched anew for each page, while the snapshot listing uses one credential throughout.
    auto cred = co_await artifact_storage_get_repo_git_credential(client, project_id, name);
    if (!cred) co_return std::unexpected(std::move(cred.error()));
    auto req = build_repo_request(client, "GET", project_id, name,
                                  "fs/entries?" + url::form_urlencode(query), cred->git_username,
                                  cred->token);
    if (!req) co_return std::unexpected(std::move(req.error()));
    auto page = co_await send_and_decode_artifact_json<TreePage>(client, std::move(*req));
    if (!page) co_return std::unexpected(std::move(page.error()));
    entries.insert(entries.end(), std::make_move_iterator(page->entries.begin()),
                   std::make_move_iterator(page->entries.end()));
    // This flag alone ends the listing, so a cursor on an untruncated page is ignored.
    if (!page->truncated) break;
    if (!page->next_after || page->next_after->empty() || seen.contains(*page->next_after))
      co_return std::unexpected(
          ClientError::client("directory listing truncated without a fresh pagination cursor"));
    // Must come before the next line, which moves the cursor text away.
    seen.insert(*page->next_after);
    cursor = std::move(page->next_after);
  }
  co_return sorted_list_json("entries", entries);
}

// Asks the service to keep a snapshot under the caller's message. The request_id is passed through
// as given, so it is up to the caller to repeat it when repeating a request.
rt::awaitable<Result<std::string>> api_client_retain_filesystem_snapshot(
    ArtifactStorageClient client, std::string project_id, std::string name, std::string message,
    std::string request_id) {
  auto cred = co_await artifact_storage_get_repo_git_credential(client, project_id, name);
  if (!cred) co_return std::unexpected(std::move(cred.error()));
  auto req = build_repo_request(client, "POST", project_id, name, "fs/snapshots",
                                cred->git_username, cred->token);
  if (!req) co_return std::unexpected(std::move(req.error()));
  // The writer works on this string by reference and lives in its own block, so it is gone before
  // the finished body is moved into the request.
  std::string body;
  {
    json::Writer w(body);
    w.begin_object();
    w.key("message");
    w.string(message);
    w.key("request_id");
    w.string(request_id);
    w.end_object();
  }
  req->request.json_body(std::move(body));
  auto retained = co_await send_and_decode_artifact_json<NativeFilesystemSnapshotRetentionResponse>(
      client, std::move(*req));
  if (!retained) co_return std::unexpected(std::move(retained.error()));
  co_return json::to_string(*retained);
}

// Walks all pages of the snapshot history and returns the permanent ones. A page may add nothing
// to the result and still lead on to the next, so the end is judged by the cursor and not by the
// number kept.
rt::awaitable<Result<std::string>> api_client_list_filesystem_snapshots(
    ArtifactStorageClient client, std::string project_id, std::string name) {
  auto cred = co_await artifact_storage_get_repo_git_credential(client, project_id, name);
  if (!cred) co_return std::unexpected(std::move(cred.error()));
  std::vector<NativeFilesystemSnapshot> kept;
  std::optional<std::string> cursor;
  std::unordered_set<std::string> seen;
  for (;;) {
    std::string sub_path = "fs/snapshots?limit=1000";
    // Encoded because the cursor is the service's own text and may hold characters with a meaning
    // in a query, such as "&".
    if (cursor) sub_path += "&after=" + encode_path_segment(*cursor);
    auto req = build_repo_request(client, "GET", project_id, name, sub_path, cred->git_username,
                                  cred->token);
    if (!req) co_return std::unexpected(std::move(req.error()));
    auto page =
        co_await send_and_decode_artifact_json<NativeFilesystemSnapshotPage>(client, std::move(*req));
    if (!page) co_return std::unexpected(std::move(page.error()));
    // Other classes are dropped here, so the answer can hold fewer records than the pages did.
    for (auto& s : page->snapshots)
      if (s.snapshot_class == "permanent_snapshot") kept.push_back(std::move(s));
    if (!page->next_after) break;
    // The insert both tests and records the cursor: second is false when it was already there. An
    // empty cursor is an error too and does not count as the end.
    if (page->next_after->empty() || !seen.insert(*page->next_after).second)
      co_return std::unexpected(
          ClientError::client("native snapshot history returned a repeated or empty cursor"));
    cursor = std::move(page->next_after);
  }
  co_return sorted_list_json("snapshots", kept);
}

// Deletes in two steps: the snapshot's record is read, then the delete is sent with the epoch
// found in it. If the read fails, for example because the snapshot does not exist, no delete is
// sent.
rt::awaitable<Result<std::string>> api_client_delete_filesystem_snapshot(
    ArtifactStorageClient client, std::string project_id, std::string name, std::string snapshot) {
  auto id = parse_native_version(snapshot);
  if (!id) co_return std::unexpected(std::move(id.error()));
  // A version meaning the head parses without error but to no id, so it needs its own refusal
  // here.
  if (!*id)
    co_return std::unexpected(
        ClientError::client("filesystem snapshot must be a 64-character snapshot id"));
  auto cred = co_await artifact_storage_get_repo_git_credential(client, project_id, name);
  if (!cred) co_return std::unexpected(std::move(cred.error()));
  const std::string sub_path = "fs/snapshots/" + encode_path_segment(**id);
  auto read = build_repo_request(client, "GET", project_id, name, sub_path, cred->git_username,
                                 cred->token);
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto record = co_await send_and_decode_artifact_json<NativeFilesystemSnapshot>(client,
                                                                                 std::move(*read));
  if (!record) co_return std::unexpected(std::move(record.error()));
  // The epoch just read goes out as the expected one, so the read cannot be skipped or moved
  // behind the delete. The same encoded path serves both requests.
  auto del = build_repo_request(
      client, "DELETE", project_id, name,
      sub_path + "?expected_permanence_epoch=" + std::to_string(record->permanence_epoch),
      cred->git_username, cred->token);
  if (!del) co_return std::unexpected(std::move(del.error()));
  auto sent = co_await send_direct_with_retry(client, std::move(del->request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return co_await send_expect_empty(std::move(*sent), std::move(del->trace_id));
}

// Reports where the head stands, with the service's snapshot id given out under the key
// resolved_commit.
rt::awaitable<Result<std::string>> api_client_filesystem_ref_status(
    ArtifactStorageClient client, std::string project_id, std::string name) {
  auto cred = co_await artifact_storage_get_repo_git_credential(client, project_id, name);
  if (!cred) co_return std::unexpected(std::move(cred.error()));
  auto req = build_repo_request(client, "GET", project_id, name, "fs/head", cred->git_username,
                                cred->token);
  if (!req) co_return std::unexpected(std::move(req.error()));
  auto sent = co_await send_direct_with_retry(client, std::move(req->request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto head = co_await fetch_native_head(std::move(*sent));
  if (!head) co_return std::unexpected(std::move(head.error()));
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("generation");
  w.u64(head->generation);
  w.key("resolved_commit");
  // A filesystem without a first version has no snapshot id; the key is then written with null and
  // not left out.
  w.string_or_null(head->snapshot_id);
  w.end_object();
  co_return out;
}

// Pushes in-memory writes together with deletes, moves and copies; writes from local files are
// dropped. It is not a coroutine itself: both arguments are moved into push, whose frame owns them
// while it runs.
rt::awaitable<Result<std::string>> api_client_push_filesystem_files(
    ArtifactStorageClient client, FilesystemPush p) {
  p.changes.path_writes.clear();
  return push(std::move(client), std::move(p));
}

// The counterpart for local files: all other kinds of change are cleared, so deletes, moves and
// copies passed in here have no effect.
rt::awaitable<Result<std::string>> api_client_push_filesystem_paths(
    ArtifactStorageClient client, FilesystemPush p) {
  p.changes.byte_writes.clear();
  p.changes.deletes.clear();
  p.changes.moves.clear();
  p.changes.copies.clear();
  return push(std::move(client), std::move(p));
}

}  // namespace cloud::sdk
