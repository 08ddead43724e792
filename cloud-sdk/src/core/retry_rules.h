#pragma once
// Every retry rule of the system side by side: which answers are worth
// another attempt, the one back-off they all wait by, and each service's rule
// as a named constant. The platform's decision over whole calls, built on
// these, is in retry.h.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/client_error.h"

namespace cloud::sdk {

using RetryDuration = std::chrono::nanoseconds;

// ---- what an answer's status says of another attempt ----------------------

enum class StatusClass : unsigned char {
  Final,        // another attempt would get the same answer
  Throttled,    // 429: the service asks for a pause
  Unavailable,  // 502, 503, 504: a gateway could not reach the service, or it is not up yet
  ServerFault,  // any other 5xx
};

constexpr StatusClass classify_status(int status) noexcept {
  if (status == 429) return StatusClass::Throttled;
  if (status == 502 || status == 503 || status == 504) return StatusClass::Unavailable;
  if (status >= 500 && status <= 599) return StatusClass::ServerFault;
  return StatusClass::Final;
}

// 502, 503 or 504.
constexpr bool is_unavailable_status(int status) noexcept {
  return classify_status(status) == StatusClass::Unavailable;
}
// Any 5xx.
constexpr bool is_server_status(int status) noexcept {
  const StatusClass c = classify_status(status);
  return c == StatusClass::Unavailable || c == StatusClass::ServerFault;
}
// 429 or any 5xx: what the rules that repeat one request repeat.
constexpr bool is_repeatable_status(int status) noexcept {
  return classify_status(status) != StatusClass::Final;
}

// A transport failure (Http, Middleware) or a Server error with a repeatable
// status.
bool is_repeatable_request_failure(const ClientError& error) noexcept;

// ---- the back-off ---------------------------------------------------------

// The wait of step k: unit x growth^min(k, max_exponent), no longer than cap,
// times scale (in floating-point seconds, back to whole nanoseconds), plus a
// uniform whole number of milliseconds from 0 to jitter. Where the rule reads
// Retry-After (hint_cap above zero), a hint raises the wait, and the wait
// with a hint is at most hint_cap.
struct Backoff {
  RetryDuration unit{};
  std::uint32_t growth = 2;
  std::uint32_t max_exponent = 31;
  RetryDuration cap = RetryDuration::max();
  double scale = 1.0;
  std::chrono::milliseconds jitter{0};
  RetryDuration hint_cap{0};

  RetryDuration wait(std::uint64_t step, std::optional<std::uint64_t> hint_secs = std::nullopt) const;
};

// Whole seconds of a Retry-After value: visible ASCII and tabs, trimmed, an
// optional "+" and decimal digits that fit 64 bits. Anything else (a date, a
// fraction, a sign, nothing): none.
std::optional<std::uint64_t> parse_retry_after_secs(std::string_view value);
// The hint of an answer's Retry-After header, if it has a readable one.
std::optional<std::uint64_t> retry_after_hint(const http::Headers& headers);

// ---- the platform's calls (retry.h decides) -------------------------------

// Gateway-class failures are retried for any call while less than this has
// passed since its first attempt.
inline constexpr RetryDuration kGatewayWindow = std::chrono::seconds(30);
// The step is the retry's number, 1 for the first: 0.15 s, 0.3 s, ... The two
// classes differ only in their cap.
inline constexpr Backoff kGatewayBackoff{.unit = std::chrono::milliseconds(100),
                                         .cap = std::chrono::seconds(5),
                                         .scale = 0.75};
inline constexpr Backoff kTransientBackoff{.unit = std::chrono::milliseconds(100),
                                           .cap = std::chrono::seconds(15),
                                           .scale = 0.75};
// The polls of a sandbox wait: the platform's rule, with time-outs counted
// transient, and this many transient retries per window.
inline constexpr std::uint64_t kSandboxWaitTransientRetries = 10;

// ---- each method's budget over the platform's calls -----------------------

// What one retried method of the Python classes allows: the label its retry
// notice names, and how many transient failures it repeats (none unless
// retry_transient). Gateway-class failures are repeated for every method.
struct RetryBudget {
  std::string_view label;
  std::uint32_t max_transient_retries;
  bool retry_transient;
};

inline constexpr std::string_view kSandboxApiLabel = "Core sandbox API request";
inline constexpr std::string_view kSandboxWaitLabel = "Core sandbox wait";
inline constexpr std::string_view kSandboxProxyLabel = "Core sandbox proxy request";
inline constexpr std::string_view kCloudApiLabel = "Core cloud API request";
inline constexpr std::string_view kArtifactStorageLabel = "artifact storage request";
inline constexpr std::string_view kDocumentAiLabel = "Core document-ai request";

// CloudSandboxClient. Creation is not idempotent and the wait retries its
// polls itself: both repeat only gateway-class failures.
inline constexpr RetryBudget kSandboxApiBudget{kSandboxApiLabel, 5, true};
inline constexpr RetryBudget kSandboxCreateBudget{kSandboxApiLabel, 0, false};
inline constexpr RetryBudget kSandboxWaitBudget{kSandboxWaitLabel, 0, false};

// CloudSandboxProxyClient. A followed stream that breaks is followed again
// from its start; a run is not repeated on transient failures: the command
// may already run.
inline constexpr RetryBudget kSandboxProxyBudget{kSandboxProxyLabel, 5, true};
inline constexpr RetryBudget kSandboxProxyFollowBudget{kSandboxProxyLabel, 10, true};
inline constexpr RetryBudget kSandboxProxyRunBudget{kSandboxProxyLabel, 0, false};

// CloudApiClient. A progress stream that breaks or ends early is opened
// again, more often than a plain request is sent again; a build-log stream is
// opened again from its start, and a printing variant prints it again: few
// retries. The git and filesystem methods go by the storage budget.
inline constexpr RetryBudget kCloudApiBudget{kCloudApiLabel, 5, true};
inline constexpr RetryBudget kRequestProgressBudget{kCloudApiLabel, 10, true};
inline constexpr RetryBudget kBuildLogsBudget{kCloudApiLabel, 2, true};
inline constexpr RetryBudget kArtifactStorageBudget{kArtifactStorageLabel, 5, true};

// CloudDocumentAIClient. Only the parse stream can fail on a status or a cut
// stream, so the transient budget matters to it alone.
inline constexpr RetryBudget kDocumentAiBudget{kDocumentAiLabel, 5, true};
inline constexpr RetryBudget kDocumentAiParseBudget{kDocumentAiLabel, 10, true};

// ---- one request repeated inside one operation ----------------------------

// At most `attempts` sends; after failed send k (0-based) the wait is
// backoff.wait(k). What is repeated is a transport failure or a repeatable
// status.
struct RequestRetryRule {
  int attempts;
  Backoff backoff;
};

// A storage request (plan pages, listings, publication): 50, 100, 200,
// 400 ms, raised to the answer's Retry-After seconds, at most 2 s.
inline constexpr RequestRetryRule kDirectRequestRetry{
    5, {.unit = std::chrono::milliseconds(50), .hint_cap = std::chrono::seconds(2)}};
// A part uploaded to the blob store by a publication: as a storage request.
inline constexpr RequestRetryRule kPartUploadRetry = kDirectRequestRetry;
// A ranged read of one stored part: 25 ms, then 50 ms. A part still not
// served falls back to the proxy, so the rule is short.
inline constexpr RequestRetryRule kPartFetchRetry{3, {.unit = std::chrono::milliseconds(25)}};
// Every request of a push: 250 ms, 1 s, 4 s, each plus 0 to 255 ms so that
// parallel uploads do not retry in step.
inline constexpr RequestRetryRule kIngestRetry{
    4, {.unit = std::chrono::milliseconds(250),
        .growth = 4,
        .cap = std::chrono::seconds(4),
        .jitter = std::chrono::milliseconds(255)}};

// ---- the builder sandbox's commands ---------------------------------------

// A fixed pause between the polls and repeats of the builder's commands: the
// sandbox's daemon comes up or recovers in seconds, not milliseconds.
inline constexpr std::chrono::seconds kBuilderPause{1};
// Starts of one command.
inline constexpr int kBuilderStartAttempts = 3;
// Reads of the process list in search of a process (a start whose answer was
// lost, the image service's builder).
inline constexpr int kBuilderProcessListings = 10;
// Failed attachments and process queries in a row that a command survives
// (the tenth ends it).
inline constexpr std::uint64_t kBuilderStreamFailures = 9;
// How long the builder may take to run its first command.
inline constexpr std::chrono::seconds kBuilderReadyLimit{120};

}  // namespace cloud::sdk
