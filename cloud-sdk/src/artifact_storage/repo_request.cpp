// Repository requests: name rules, URL forming, credentials and trace context.
#include "artifact_storage/repo_request.h"

#include <cstdlib>

#include "foundation/codec/base64.h"
#include "foundation/text/quoted.h"
#include "foundation/text/secret_text.h"
#include "foundation/text/utf8.h"
#include "foundation/text/white_space.h"
#include "foundation/url/url.h"

namespace cloud::sdk {

namespace {

// Counts bytes, not characters: 256 two-byte letters just fit. The refusal message spells out 512
// itself, so both have to change together.
constexpr std::size_t kMaxRepoNameBytes = 512;

bool refused_in_name(char32_t cp) {
  if (cp == U'/' || cp == U'\\') return true;
  // The control characters: 0x00 to 0x1F, then 0x7F and 0x80 to 0x9F.
  if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  return text::is_white_space(cp);
}

}  // namespace

std::string encode_path_segment(std::string_view segment) { return url::encode_path_segment(segment); }

std::string format_git_repo_url(const ArtifactStorageClient& client, std::string_view project_id,
                                std::string_view repo) {
  // Has no "project" or "repos" part, so it is a different address from the one build_repo_request
  // forms.
  return client.base_url + "/" + encode_path_segment(project_id) + "/" + encode_path_segment(repo);
}

RepoRequest new_git_service_request(const http::Client& /*http_client*/, std::string_view method,
                                    std::string_view url, std::string_view username,
                                    std::string_view token) {
  TraceContext tc = make_traceparent();
  RequestBuilder builder(method, url);
  std::string credentials;
  // With the full size reserved, the appends do not move the buffer. A move would leave a copy of
  // the token in freed memory, out of reach of the wipe below.
  credentials.reserve(username.size() + 1 + token.size());
  credentials.append(username).append(1, ':').append(token);
  std::string value = "Basic ";
  // Six for "Basic " and four characters for each started group of three bytes. "q:abc" has 5
  // bytes, so (5 + 2) / 3 * 4 = 8, and 14 in all.
  value.reserve(6 + (credentials.size() + 2) / 3 * 4);
  codec::base64_encode_append(value, credentials);
  builder.header_str("Authorization", value);
  // The request keeps its own copy; these are ours to clear.
  text::wipe(credentials);
  text::wipe(value);
  builder.header_str("traceparent", tc.header_value);
  return RepoRequest{std::move(builder), std::move(tc.trace_id)};
}

// Length comes first, so the loop runs over 512 bytes at most and an overlong name is not quoted
// in its message.
std::optional<ClientError> check_repo_name(std::string_view repo) {
  if (repo.empty())
    return ClientError::client(
        "repository name is empty (the first argument of `qm git push` is the repo, not the branch)");
  if (repo.size() > kMaxRepoNameBytes)
    return ClientError::client("repository name is " + std::to_string(repo.size()) +
                               " bytes; the limit is 512");
  for (std::size_t pos = 0; pos < repo.size();) {
    auto cp = text::decode_utf8(repo, pos);
    // A byte that does not decode is stepped over, not refused, and the characters after it are
    // still checked.
    if (!cp) {
      ++pos;
      continue;
    }
    if (refused_in_name(*cp))
      return ClientError::client("repository name " + text::quoted(repo) +
                                 " contains a path separator, whitespace, or control character");
  }
  // Percent-encoding leaves dots alone, and URL resolution treats these two as path steps:
  // "/repos/.." would climb to the project. Longer runs such as "..." pass.
  if (repo == "." || repo == "..")
    return ClientError::client(text::quoted(repo) + " is not a valid repository name");
  return std::nullopt;
}

Result<RepoRequest> build_repo_request(const ArtifactStorageClient& client, std::string_view method,
                                       std::string_view project_id, std::string_view repo,
                                       std::optional<std::string_view> sub_path,
                                       std::string_view username, std::string_view token) {
  if (auto refused = check_repo_name(repo)) return std::unexpected(std::move(*refused));
  std::string url = client.base_url + "/project/" + encode_path_segment(project_id) + "/repos/" +
                    encode_path_segment(repo);
  // Without a sub-path the URL ends at the name, with no slash after it.
  if (sub_path) {
    url += '/';
    url += *sub_path;
  }
  return new_git_service_request(client.http, method, url, username, token);
}

std::optional<GitCredential> git_credential_from_env() {
  const char* token = std::getenv("QUILLMARSH_GIT_TOKEN");
  // A token that is not valid UTF-8 counts as missing.
  if (!token || !text::is_valid_utf8(token)) return std::nullopt;
  const char* user = std::getenv("QUILLMARSH_GIT_USERNAME");
  GitCredential c;
  c.token = token;
  c.token_type = "bearer";
  // An unreadable user name falls back to "q" just as an unset one does, and does not cost the
  // caller the token.
  c.git_username = user && text::is_valid_utf8(user) ? user : "q";
  c.repo_pattern = "*";
  return c;
}

rt::awaitable<Result<Response>> send_storage_request(const http::Client& http_client,
                                                     RequestBuilder request) {
  auto built = std::move(request).build();
  // A request that cannot be built ends here, before anything is sent.
  if (!built) co_return std::unexpected(std::move(built.error()));
  co_return co_await send_storage_request(http_client, std::move(*built));
}

rt::awaitable<Result<Response>> send_storage_request(const http::Client& http_client,
                                                     http::Request request) {
  // Set in this overload because the other one ends here too, so the limit holds for both.
  request.max_redirects = 0;
  auto sent = co_await http_client.send_streamed(std::move(request));
  if (!sent) co_return std::unexpected(ClientError::http(std::move(sent.error())));
  // The answer is streamed, so its body is still to be read, and a failure there shows up in
  // whoever reads it.
  co_return Response(std::move(*sent));
}

}  // namespace cloud::sdk
