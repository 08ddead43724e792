/*
 * Trades an assignment's one-time credential grant for the secret environment variables it refers
 * to. resolve_credentials takes the grant out of the assignment, signs a proof, posts it, has
 * fetch_answer read a bounded reply, and lets check_secret_targets compare that reply with the
 * references. The assignment receives its variables only after every check has passed, so a
 * failure leaves resolved_environment untouched. Failures are sorted into unavailable and
 * rejected. Buffers that hold secret text are wiped on the way out.
 */
#include "credentials/secret_resolution.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include "credentials/bearer_header.h"
#include "foundation/json/record.h"

namespace cloud::agent {
namespace {

using Reason = FunctionFailureReason;

std::unexpected<PreparationFailure> failure(std::string message, Reason reason) {
  return std::unexpected(PreparationFailure{std::move(message), reason});
}

PreparationFailure unavailable(std::string message) { return {std::move(message), Reason::CredentialUnavailable}; }
PreparationFailure rejected(std::string message) { return {std::move(message), Reason::CredentialRejected}; }

// Appends without leaving an unwiped copy behind when the buffer grows.
void append_wiping(std::string& buffer, std::string_view bytes) {
  // Growing by hand lets the old buffer be wiped before it is freed, which a plain append would
  // not do. With capacity 100 and 90 bytes held, adding 20 needs 110, so 200 are reserved, the
  // text is copied and the old 100 are wiped. Doubling keeps the number of copies low.
  if (buffer.size() + bytes.size() > buffer.capacity()) {
    std::string grown;
    grown.reserve(std::max(buffer.size() + bytes.size(), 2 * buffer.capacity()));
    grown.append(buffer);
    text::wipe(buffer);
    buffer.swap(grown);
  }
  buffer.append(bytes);
}

// Wipes a buffer when the scope ends, whichever way it ends.
struct WipeOnExit {
  // Only a reference, so the string must be declared before the guard and outlive it.
  std::string& s;
  ~WipeOnExit() { text::wipe(s); }
};

bool is_visible_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

constexpr std::array<std::string_view, 8> kRefusedTargets = {
    "LD_PRELOAD", "LD_LIBRARY_PATH", "DYLD_INSERT_LIBRARIES", "PYTHONPATH",
    "PYTHONHOME", "PYTHONFAULTHANDLER", "NODE_PATH", "NODE_OPTIONS"};

// A letter or underscore first, then digits as well: "A1" passes, while "1A" and the empty string
// do not. The ranges are spelled out so that the locale has no say.
bool is_env_name(std::string_view t) {
  const auto letter = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (t.empty() || !letter(static_cast<unsigned char>(t[0]))) return false;
  return std::all_of(t.begin() + 1, t.end(),
                     [&](unsigned char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

std::expected<std::int64_t, std::string> proof_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::unexpected(std::string("system clock is before Unix epoch"));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (ms < 0) return std::unexpected(std::string("system clock is outside the supported range"));
  return static_cast<std::int64_t>(ms);
}

// A time-out too long for the clock means "never" rather than an overflow.
struct Deadline {
  std::chrono::steady_clock::time_point at;
  static Deadline after(std::chrono::nanoseconds timeout) {
    // The comparison is made against the room left on the clock, because adding first could
    // already overflow.
    const auto now = std::chrono::steady_clock::now();
    const auto room = std::chrono::steady_clock::time_point::max() - now;
    return {timeout >= room ? std::chrono::steady_clock::time_point::max()
                            : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout)};
  }
  bool passed() const { return std::chrono::steady_clock::now() >= at; }
};

// Sends, checks and reads the answer; the caller turns a late failure into
// the time-out message.
http::awaitable<std::expected<std::string, PreparationFailure>> fetch_answer(const SecretServiceClient& client,
                                                                             http::Request request) {
  auto sent = co_await client.transport.send_streamed(std::move(request));
  if (!sent) co_return std::unexpected(unavailable("Secret Service credential resolution request failed"));
  http::StreamedResponse& response = *sent;
  const int status = response.status;
  // Server errors, 408 and 429 may pass with time and count as unavailable. Whatever else lies
  // outside 2xx, such as 403 or an unfollowed 302, counts as a rejected grant.
  if (status < 200 || status > 299) {
    if ((status >= 500 && status <= 599) || status == 408 || status == 429)
      co_return std::unexpected(unavailable("Secret Service credential resolution is temporarily unavailable"));
    co_return std::unexpected(rejected("Secret Service rejected the credential grant"));
  }
  const auto cache = http::find_header(response.headers, "cache-control");
  // The value must be exactly "no-store": a missing header, or a longer list such as "no-store,
  // private", is refused before any of the body is read.
  if (!cache || !is_visible_text(*cache) || *cache != "no-store")
    co_return std::unexpected(unavailable("Secret Service credential response did not prohibit caching"));
  // An announced length over the limit is refused early. A length that does not parse is ignored
  // here, since the loop below counts the bytes that really arrive.
  if (auto announced = http::find_header(response.headers, "content-length")) {
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(announced->data(), announced->data() + announced->size(), length);
    if (ec == std::errc() && end == announced->data() + announced->size() && length > kResolveBodyLimit)
      co_return std::unexpected(unavailable("Secret Service credential response exceeded its size limit"));
  }
  std::string body;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) {
      text::wipe(body);
      co_return std::unexpected(unavailable("Secret Service credential response body failed"));
    }
    // Made anew for each chunk, so the chunk is wiped on every way out of this pass, including the
    // break and the size error.
    WipeOnExit wipe_chunk{*chunk};
    // An empty chunk marks the end of the body.
    if (chunk->empty()) break;
    // Checked before the append, so body never grows past the limit. A body of exactly
    // kResolveBodyLimit bytes is still accepted.
    if (body.size() + chunk->size() > kResolveBodyLimit) {
      text::wipe(body);
      co_return std::unexpected(unavailable("Secret Service credential response exceeded its size limit"));
    }
    append_wiping(body, *chunk);
  }
  co_return body;
}

}  // namespace

std::expected<std::vector<ResolvedEnvironmentVariable>, PreparationFailure> check_secret_targets(
    const std::vector<FunctionSecretReference>& references, const codec::Uuid& grant_id, ResolveResponse& answer) {
  // The sizes must agree before the loop, which pairs references[i] with answer.values[i]. The
  // same values in another order are refused.
  if (answer.grant_id != grant_id || answer.values.size() != references.size())
    return failure("Secret Service returned a mismatched credential batch", Reason::CredentialRejected);
  std::vector<ResolvedEnvironmentVariable> out;
  out.reserve(references.size());
  // Holds views into the targets inside answer, which must stay unchanged while this set is in
  // use.
  std::set<std::string_view> used;
  for (std::size_t i = 0; i < references.size(); ++i) {
    const FunctionSecretReference& ref = references[i];
    ResolvedValue& value = answer.values[i];
    // A pinned reference accepts just that version. Without a pin any version will do, as long as
    // the answer names one that is not nil.
    const auto* pinned = std::get_if<PinnedVersion>(&ref.version_policy);
    const bool version_ok = pinned ? value.version_id == pinned->version_id : !value.version_id.is_nil();
    const std::string_view t = value.target;
    // One bad entry refuses the whole batch. A target must be the one asked for, must not repeat
    // an earlier one, and must not be a name that changes how programs load code. A zero byte is
    // refused because it would cut an environment value short.
    const bool ok = value.secret_id == ref.secret_id && value.purpose == "env" && value.target == ref.target &&
                    version_ok && is_env_name(t) && t.size() <= kTargetLimit &&
                    std::find(kRefusedTargets.begin(), kRefusedTargets.end(), t) == kRefusedTargets.end() &&
                    !t.starts_with("QUILLMARSH_") && !used.contains(t) &&
                    value.value.view().find('\0') == std::string_view::npos;
    // `out` holds secret texts, wiped as it goes.
    if (!ok) return failure("Secret Service returned a mismatched credential reference", Reason::CredentialRejected);
    used.insert(t);
    // The target is copied, not moved, because the view just stored in used points at it. The
    // secret itself is moved.
    out.push_back({value.target, std::move(value.value)});
  }
  return out;
}

http::awaitable<std::expected<void, PreparationFailure>> resolve_credentials(const SecretServiceClient& client,
                                                                             AgentAssignment& assignment) {
  // Set before anything else, so signing, the exchange and the checks all share one time limit.
  const Deadline deadline = Deadline::after(client.timeout);
  // With no secrets to fetch there is nothing to send, but a grant that comes without references
  // is a contradiction and is refused.
  if (assignment.secret_references.empty()) {
    if (assignment.credential_grant)
      co_return failure("credential grant was supplied without secret references", Reason::CredentialRejected);
    co_return std::expected<void, PreparationFailure>{};
  }
  // Compared before the grant is used, so a grant meant for another agent is never sent.
  if (assignment.credential_transport_identity != client.identity->credential_transport_identity())
    co_return failure("credential grant is bound to another Function Agent", Reason::CredentialRejected);
  if (!assignment.credential_grant)
    co_return failure("secret-bearing assignment has no credential grant", Reason::CredentialUnavailable);
  // Moved out and reset, so the assignment no longer carries the bearer token whatever happens
  // next.
  AgentCredentialGrant grant = std::move(*assignment.credential_grant);
  assignment.credential_grant.reset();

  auto stamp = proof_clock_ms();
  if (!stamp) co_return failure("read credential proof clock: " + stamp.error(), Reason::CredentialUnavailable);
  // The signature covers this stamp, the attempt id and the token. The timestamp header and
  // consumer_id below must carry the same stamp and id, or the proof would not match the request.
  auto signature = client.identity->sign_secret_resolve_request(*stamp, assignment.attempt_id, grant.bearer_token.view());
  if (!signature) co_return failure(signature.error().text(), Reason::CredentialUnavailable);

  http::Request request("POST", client.resolve_url);
  // Exactly six headers are added, so the list does not reallocate while it holds the token.
  request.headers.reserve(6);
  add_bearer_authorization(request.headers, grant.bearer_token.view());
  request.headers.emplace_back("x-quillmarsh-workload-kind", "function-agent");
  request.headers.emplace_back("x-quillmarsh-workload-public-key", client.identity->credential_public_key());
  request.headers.emplace_back("x-quillmarsh-workload-timestamp", std::to_string(*stamp));
  request.headers.emplace_back("x-quillmarsh-workload-signature", std::move(*signature));
  request.headers.emplace_back("Content-Type", "application/json");
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("consumer_id");
  w.string(assignment.attempt_id);
  w.end_object();
  request.body = std::move(body);
  request.timeout = client.timeout;
  // The Secret Service is reached as configured; a redirect is not followed.
  request.max_redirects = 0;

  auto answer = co_await fetch_answer(client, std::move(request));
  // The token has no use after the exchange and is dropped before the answer is examined. The
  // grant_id stays, as the batch check needs it.
  grant.bearer_token = text::SecretText();
  if (!answer) {
    // An error that surfaces after the deadline is reported as a time-out, whatever fetch_answer
    // called it.
    if (deadline.passed()) co_return failure("Secret Service credential resolution timed out", Reason::CredentialUnavailable);
    co_return std::unexpected(std::move(answer.error()));
  }
  // Placed ahead of decoding, so the raw body is wiped on success and on each failure below.
  WipeOnExit wipe_body{*answer};
  auto decoded = json::read<ResolveResponse>(*answer);
  if (!decoded) co_return failure("Secret Service returned an invalid credential response", Reason::CredentialUnavailable);
  auto checked = check_secret_targets(assignment.secret_references, grant.grant_id, *decoded);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // A correct answer that comes too late is still refused, and the checked secrets are dropped
  // with it.
  if (deadline.passed()) co_return failure("Secret Service credential resolution timed out", Reason::CredentialUnavailable);
  assignment.resolved_environment = std::move(*checked);
  co_return std::expected<void, PreparationFailure>{};
}

}  // namespace cloud::agent
