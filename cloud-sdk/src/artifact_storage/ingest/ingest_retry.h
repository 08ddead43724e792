#pragma once
// The one retry rule of every request of a push, kIngestRetry (retry_rules.h):
// at most three retries, only after a transport failure or a 5xx/429 answer,
// waiting 250 ms, 1 s and 4 s, each plus 0 to 255 ms so that parallel uploads
// do not retry in step.

#include <cstdint>
#include <type_traits>
#include <utility>

#include "core/client_error.h"
#include "foundation/runtime/runtime.h"
#include "core/retry_rules.h"

namespace cloud::sdk {

// Calls `attempt()` (an awaitable of Result<T>) until it succeeds or the rule
// stops; each call builds its request anew.
template <class Attempt>
auto retry_ingest_request(Attempt attempt)
    -> rt::awaitable<typename std::invoke_result_t<Attempt&>::value_type> {
  for (int sent = 1;; ++sent) {
    auto result = co_await attempt();
    if (result || sent >= kIngestRetry.attempts || !is_repeatable_request_failure(result.error()))
      co_return std::move(result);
    if (!co_await rt::sleep(kIngestRetry.backoff.wait(static_cast<std::uint64_t>(sent - 1))))
      co_return std::move(result);
  }
}

}  // namespace cloud::sdk
