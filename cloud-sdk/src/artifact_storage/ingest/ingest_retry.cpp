/*
 * Tells which failures are worth repeating (transport, middleware, 429 and 500 to 599; a server
 * error without a status is not) and draws a 0 to 255 ms delay from a per-thread generator, so
 * threads share no state.
 */
#include "artifact_storage/ingest/ingest_retry.h"

#include <random>

namespace cloud::sdk {

bool is_ingest_retryable(const ClientError& error) noexcept {
  switch (error.variant()) {
    case ErrorVariant::Http:
    case ErrorVariant::Middleware:
      return true;
    case ErrorVariant::Server: {
      const auto status = error.server_status().value_or(0);
      return (status >= 500 && status <= 599) || status == 429;
    }
    default:
      return false;
  }
}

std::chrono::milliseconds ingest_retry_jitter() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 255)(rng));
}

}  // namespace cloud::sdk
