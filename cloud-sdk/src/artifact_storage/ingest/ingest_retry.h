#pragma once
// The one retry rule of every request of a push: at most three retries, only
// after a transport failure or a 5xx/429 answer, waiting 250 ms, 1 s and 4 s,
// each plus 0 to 255 ms so that parallel uploads do not retry in step.

#include <chrono>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "client_error.h"
#include "foundation/runtime/runtime.h"

namespace cloud::sdk {

inline constexpr unsigned kIngestMaxRetries = 3;
inline constexpr std::chrono::milliseconds kIngestFirstWait{250};
inline constexpr std::chrono::milliseconds kIngestMaxWait{4000};

bool is_ingest_retryable(const ClientError& error) noexcept;
// A uniform whole number of milliseconds from 0 to 255.
std::chrono::milliseconds ingest_retry_jitter();

// Calls `attempt()` (an awaitable of Result<T>) until it succeeds or the rule
// stops; each call builds its request anew.
template <class Attempt>
auto retry_ingest_request(Attempt attempt)
    -> rt::awaitable<typename std::invoke_result_t<Attempt&>::value_type> {
  unsigned retries = 0;
  std::chrono::milliseconds base_wait = kIngestFirstWait;
  for (;;) {
    auto result = co_await attempt();
    if (result || retries >= kIngestMaxRetries || !is_ingest_retryable(result.error()))
      co_return std::move(result);
    ++retries;
    if (!co_await rt::sleep(base_wait + ingest_retry_jitter())) co_return std::move(result);
    base_wait = std::min(base_wait * 4, kIngestMaxWait);
  }
}

}  // namespace cloud::sdk
