/*
 * Makes a P-256 signing key with the public texts derived from it, and signs Secret Service
 * resolve requests with it. Creation runs key generation, encoding and a check of the encoded text
 * in that order, and hands out an object only when all three succeed. Signing builds the canonical
 * text from the time, consumer id and bearer token, and returns the signature as base64url. The
 * object is not changed after construction.
 */
#include "credentials/workload_identity.h"

#include "foundation/codec/base64.h"
#include "foundation/text/secret_text.h"

namespace cloud::agent {
namespace {

std::string text_of(const auto& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

// transport_identity_ is built from the member public_key_, since the parameter has been moved
// from by then. This relies on public_key_ being declared before it in the class.
WorkloadIdentity::WorkloadIdentity(crypto::P256SigningKey key, std::string public_key)
    : key_(std::move(key)),
      public_key_(std::move(public_key)),
      transport_identity_(std::string(kTransportIdentityPrefix) + public_key_) {}

std::expected<std::shared_ptr<const WorkloadIdentity>, AgentError> WorkloadIdentity::create() {
  auto key = crypto::P256SigningKey::generate();
  if (!key)
    return std::unexpected(AgentError::message(key.error()).with_context("create Function Agent workload identity"));
  std::string public_key = codec::base64url_encode(text_of(key->public_point()));
  if (auto checked = check_credential_public_key(public_key); !checked)
    return std::unexpected(std::move(checked.error()).with_context("generated P-256 public key is valid"));
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<const WorkloadIdentity>(new WorkloadIdentity(std::move(*key), std::move(public_key)));
}

std::string secret_resolve_canonical_text(std::int64_t timestamp_ms, std::string_view consumer_id,
                                          std::string_view bearer_token) {
  static constexpr std::string_view kHead = "quillmarsh-secret-resolve-v1\nPOST\n/workload/v1/resolve\n";
  static constexpr std::string_view kKind = "\nfunction-agent\n";
  const std::string stamp = std::to_string(timestamp_ms);
  std::string out;
  // Sized once: the text holds the bearer token, and a grown buffer would
  // leave a copy behind.
  out.reserve(kHead.size() + stamp.size() + kKind.size() + consumer_id.size() + 1 + bearer_token.size());
  out.append(kHead).append(stamp).append(kKind).append(consumer_id).append(1, '\n').append(bearer_token);
  return out;
}

std::expected<std::string, AgentError> WorkloadIdentity::sign_secret_resolve_request(
    std::int64_t timestamp_ms, std::string_view consumer_id, std::string_view bearer_token) const {
  std::string canonical = secret_resolve_canonical_text(timestamp_ms, consumer_id, bearer_token);
  auto signature = key_.sign_sha256(canonical);
  // The text contains the bearer token, so it is wiped before the result is looked at, on failure
  // as well as on success.
  text::wipe(canonical);
  if (!signature) return std::unexpected(AgentError::message("signature operation failed"));
  return codec::base64url_encode(text_of(*signature));
}

std::expected<void, AgentError> check_credential_public_key(std::string_view text) {
  auto decoded = codec::base64url_decode(text);
  if (!decoded)
    return std::unexpected(
        AgentError::message(decoded.error().message()).with_context("decode Function Agent credential public key"));
  // One marker byte 0x04 and two 32-byte coordinates make 65 bytes; a 33-byte compressed point is
  // refused here. The size test comes first so that empty input is not indexed.
  if (decoded->size() != 65 || static_cast<unsigned char>((*decoded)[0]) != 0x04)
    return std::unexpected(
        AgentError::message("Function Agent credential public key must use uncompressed P-256 SEC1 encoding"));
  const auto* raw = reinterpret_cast<const std::uint8_t*>(decoded->data());
  if (!crypto::p256_point_is_valid({raw, decoded->size()})) return std::unexpected(make_invalid_public_key_error());
  return {};
}

}  // namespace cloud::agent
