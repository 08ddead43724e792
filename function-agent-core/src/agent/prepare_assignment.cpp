/*
 * Turns an offered assignment into either a filled-in assignment or a failure with a reason, under
 * the same attempt id and fence token. Credentials are settled first, so no download starts for an
 * assignment whose secrets cannot be had. The blobs are then fetched one after another into the
 * assignment itself, which moves into the outcome only when all of that has worked.
 */
#include "agent/prepare_assignment.h"

#include "foundation/codec/base64.h"

namespace cloud::agent {
namespace {

using Reason = FunctionFailureReason;

// Stops at the first failure and may leave the assignment half filled; the caller then reports the
// failure and drops it.
http::awaitable<std::expected<void, AgentError>> fetch_blobs(AgentAssignment& a, const ObjectTransferClient& transfer) {
  if (a.application_code_blob) {
    // Compared before the download, so a mismatch costs no transfer.
    if (a.application_code_sha256 != a.application_code_blob->sha256)
      co_return std::unexpected(AgentError::message("application code digest does not match its durable blob reference"));
    if (!a.application_code_read)
      co_return std::unexpected(AgentError::message("application code blob has no read capability"));
    AgentReadPlan plan = std::move(*a.application_code_read);
    // Moving out of an optional leaves it engaged, so the reset is what removes the read plan from
    // the assignment passed on.
    a.application_code_read.reset();
    auto code = co_await download_function_input(std::move(plan), transfer, *a.application_code_blob);
    if (!code) co_return std::unexpected(std::move(code.error()));
    a.application_code_base64 = codec::base64_encode(*code);
  }
  for (AgentInput& input : a.inputs) {
    std::optional<AgentReadPlan> plan = std::move(input.read);
    input.read.reset();
    // An input lacking a plan or a blob keeps its data as it came, whereas application code with a
    // blob but no plan is an error. The plan is already cleared either way.
    if (!plan || !input.blob) continue;
    auto data = co_await download_function_input(std::move(*plan), transfer, *input.blob);
    if (!data) co_return std::unexpected(std::move(data.error()));
    input.data_base64 = codec::base64_encode(*data);
  }
  co_return std::expected<void, AgentError>{};
}

}  // namespace

http::awaitable<PreparedAssignment> prepare_assignment(AgentAssignment assignment, const SecretServiceClient* secrets,
                                                       const ObjectTransferClient& transfer) {
  // The id is copied because the assignment is moved away on success. The failure is a placeholder
  // that each path below replaces.
  PreparedAssignment out{assignment.attempt_id, assignment.fence_token, PreparationFailure{}};
  // Without a client, an assignment passes only if it has neither secret references nor a grant.
  // With both, the references decide the reason: CredentialUnavailable.
  if (!secrets) {
    if (!assignment.secret_references.empty()) {
      out.outcome = PreparationFailure{"Function Agent has no Secret Service workload client", Reason::CredentialUnavailable};
      co_return out;
    }
    if (assignment.credential_grant) {
      out.outcome = PreparationFailure{"credential grant was supplied without secret references", Reason::CredentialRejected};
      co_return out;
    }
  } else {
    auto resolved = co_await resolve_credentials(*secrets, assignment);
    if (!resolved) {
      out.outcome = std::move(resolved.error());
      co_return out;
    }
  }
  auto fetched = co_await fetch_blobs(assignment, transfer);
  if (!fetched) {
    // Every fetch failure gets this reason, a digest mismatch included; the text tells them apart.
    out.outcome = PreparationFailure{"download function inputs: " + fetched.error().full_text(), Reason::RuntimeLost};
    co_return out;
  }
  out.outcome = std::move(assignment);
  co_return out;
}

}  // namespace cloud::agent
