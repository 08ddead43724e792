// The agent's workload identity: a P-256 key pair made once per agent object,
// its two public texts, and the signature of a Secret Service resolve request.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "agent_error.h"
#include "foundation/crypto/ecdsa_p256.h"

namespace cloud::agent {

inline constexpr std::string_view kTransportIdentityPrefix = "function-agent-p256:";

class WorkloadIdentity {
 public:
  // A fresh key pair from the operating system's random source. Shared
  // read-only by the agent and its Secret Service client.
  static std::expected<std::shared_ptr<const WorkloadIdentity>, AgentError> create();

  // base64url, unpadded, of the uncompressed public point: 87 characters.
  const std::string& credential_public_key() const { return public_key_; }
  // The prefix and that text: 107 characters.
  const std::string& credential_transport_identity() const { return transport_identity_; }

  // The 86-character base64url signature over the canonical resolve text.
  std::expected<std::string, AgentError> sign_secret_resolve_request(std::int64_t timestamp_ms,
                                                                     std::string_view consumer_id,
                                                                     std::string_view bearer_token) const;

 private:
  WorkloadIdentity(crypto::P256SigningKey key, std::string public_key);
  crypto::P256SigningKey key_;
  std::string public_key_;
  std::string transport_identity_;
};

// The seven lines a resolve request signs, joined by line feeds.
std::string secret_resolve_canonical_text(std::int64_t timestamp_ms, std::string_view consumer_id,
                                          std::string_view bearer_token);

// Decodes a public key text again and checks it is an uncompressed P-256 point.
std::expected<void, AgentError> check_credential_public_key(std::string_view text);

}  // namespace cloud::agent
