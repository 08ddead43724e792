// The bounded repeat of one storage request.
#include "artifact_storage/direct_request.h"

#include <utility>
#include <variant>

#include "artifact_storage/repo_request.h"

namespace cloud::sdk {

std::chrono::milliseconds direct_retry_pause(int attempt, std::optional<std::uint64_t> hint_secs) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      kDirectRequestRetry.backoff.wait(static_cast<std::uint64_t>(attempt), hint_secs));
}

rt::awaitable<Result<Response>> send_direct_with_retry(const ArtifactStorageClient& client,
                                                       RequestBuilder request) {
  // Built once, ahead of the loop, so every attempt sends the same request and a build error is
  // returned without a send.
  auto built = std::move(request).build();
  if (!built) co_return std::unexpected(std::move(built.error()));
  if (std::holds_alternative<http::StreamBody>(built->body))
    co_return std::unexpected(ClientError::client("direct upload request body cannot be retried"));
  for (int attempt = 0;; ++attempt) {
    // With five attempts, attempt 4 is the last: its outcome goes back to the caller as it is,
    // with no pause after it.
    const bool last = attempt + 1 >= kDirectRequestRetry.attempts;
    auto sent = co_await send_storage_request(client.http, *built);
    // Stays empty after a transport failure, which leaves the length of the pause to the attempt
    // number alone.
    std::optional<std::uint64_t> hint;
    if (!sent) {
      if (last) co_return std::unexpected(std::move(sent.error()));
    } else {
      if (last || !is_repeatable_status(sent->status())) co_return std::move(*sent);
      hint = retry_after_hint(sent->headers());
      // Only an answer about to be replaced is discarded; one that is returned above still has its
      // body for the caller.
      co_await sent->discard();
    }
    if (!co_await rt::sleep(direct_retry_pause(attempt, hint)))
      co_return std::unexpected(ClientError::client("direct request was cancelled"));
  }
}

}  // namespace cloud::sdk
