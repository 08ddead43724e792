// Resolving an assignment's secret references at the Secret Service: one
// signed request per assignment, its answer checked against the references
// and the grant. Nothing is cached or retried.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "credentials/workload_identity.h"
#include "foundation/codec/uuid.h"
#include "foundation/http/http_client.h"
#include "foundation/text/secret_text.h"
#include "wire/assignment.h"
#include "wire/failure_reason.h"

namespace cloud::agent {

// Answers larger than this are refused, announced or found while reading.
inline constexpr std::size_t kResolveBodyLimit = 8388608;
inline constexpr std::size_t kTargetLimit = 256;

struct SecretServiceClient {
  std::string resolve_url;
  std::chrono::nanoseconds timeout{std::chrono::seconds(10)};
  http::Client transport;
  std::shared_ptr<const WorkloadIdentity> identity;
};

// Why an assignment could not be prepared.
struct PreparationFailure {
  std::string message;
  FunctionFailureReason reason = FunctionFailureReason::CredentialUnavailable;
  bool operator==(const PreparationFailure&) const = default;
};

struct ResolvedValue {
  std::string secret_id;
  codec::Uuid version_id;
  std::string purpose;
  std::string target;
  text::SecretText value;
};

struct ResolveResponse {
  codec::Uuid grant_id;
  std::vector<ResolvedValue> values;
};

// Fills the assignment's resolved environment (unchanged when it has no
// secret references) and takes its credential grant out. The whole step,
// body included, runs under the client's time-out.
http::awaitable<std::expected<void, PreparationFailure>> resolve_credentials(const SecretServiceClient& client,
                                                                             AgentAssignment& assignment);

// Pairs the answer's values with the references by position.
std::expected<std::vector<ResolvedEnvironmentVariable>, PreparationFailure> check_secret_targets(
    const std::vector<FunctionSecretReference>& references, const codec::Uuid& grant_id, ResolveResponse& answer);

}  // namespace cloud::agent

namespace cloud::json {

template <>
struct Record<agent::ResolvedValue> {
  static constexpr std::string_view name = "struct ResolvedValue";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr auto fields = std::tuple{
      field<&agent::ResolvedValue::secret_id>("secret_id"),
      field<&agent::ResolvedValue::version_id>("version_id"),
      field<&agent::ResolvedValue::purpose>("purpose"),
      field<&agent::ResolvedValue::target>("target"),
      field<&agent::ResolvedValue::value>("value"),
  };
};

template <>
struct Record<agent::ResolveResponse> {
  static constexpr std::string_view name = "struct ResolveResponse";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr auto fields = std::tuple{
      field<&agent::ResolveResponse::grant_id>("grant_id"),
      field<&agent::ResolveResponse::values>("values"),
  };
};

}  // namespace cloud::json
