#pragma once
// One storage request repeated inside one operation by kDirectRequestRetry
// (retry_rules.h): up to five sends, again after a transport failure or a
// 429/5xx answer, pausing 50, 100, 200, 400 ms (raised to the answer's
// Retry-After seconds, at most 2 s). This is not the retry loop of the Python
// methods, which repeats whole operations.

#include <chrono>
#include <optional>
#include <string_view>

#include "artifact_storage/artifact_storage_client.h"
#include "core/client.h"
#include "core/retry_rules.h"

namespace cloud::sdk {

// The last answer received, of any status; a transport failure of the last
// attempt is Http. A body that can be read only once (a stream) cannot be
// sent again: Client "direct upload request body cannot be retried", and
// nothing is sent.
rt::awaitable<Result<Response>> send_direct_with_retry(const ArtifactStorageClient& client,
                                                       RequestBuilder request);

// The pause after failed attempt `attempt` (0-based), with the Retry-After
// hint if any: kDirectRequestRetry's back-off.
std::chrono::milliseconds direct_retry_pause(int attempt, std::optional<std::uint64_t> hint_secs);

}  // namespace cloud::sdk
