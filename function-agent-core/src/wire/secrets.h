// The secret records of an assignment: which secrets a function needs, the
// grant that lets the agent resolve them, and the resolved variables.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <variant>

#include "foundation/codec/uuid.h"
#include "foundation/json/record.h"
#include "foundation/text/secret_text.h"
#include "wire/wire_rules.h"

namespace cloud::agent {

struct AgentCredentialGrant {
  codec::Uuid grant_id;
  // Held as SecretText and not std::string; its codec in wire_rules.h also wipes the scratch
  // buffer used while reading.
  text::SecretText bearer_token;
  // Signed, unlike the unsigned millisecond fields of the history records, so take care when
  // comparing them.
  std::int64_t expires_at_ms = 0;
  bool operator==(const AgentCredentialGrant&) const = default;
};

// Being the first alternative of SecretVersionPolicy, this is what a default-constructed policy
// holds.
struct ActiveVersion {
  bool operator==(const ActiveVersion&) const = default;
};
struct PinnedVersion {
  codec::Uuid version_id;
  bool operator==(const PinnedVersion&) const = default;
};
using SecretVersionPolicy = std::variant<ActiveVersion, PinnedVersion>;

// Holds no secret value, only the secret's id, its target and the version wanted; the value
// appears in ResolvedEnvironmentVariable.
struct FunctionSecretReference {
  std::string secret_id;
  std::string target;
  SecretVersionPolicy version_policy;
  bool operator==(const FunctionSecretReference&) const = default;
};

// The target is plain text while the value is a SecretText, so copying the value into a
// std::string gives up that type's handling.
struct ResolvedEnvironmentVariable {
  std::string target;
  text::SecretText value;
  bool operator==(const ResolvedEnvironmentVariable&) const = default;
};

}  // namespace cloud::agent

namespace cloud::json {

template <>
struct Record<agent::AgentCredentialGrant> {
  static constexpr std::string_view name = "struct AgentCredentialGrant";
  static constexpr Unknown unknown = Unknown::Refuse;
  // None of the three is defaulted: a grant has to arrive complete.
  static constexpr auto fields = std::tuple{
      field<&agent::AgentCredentialGrant::grant_id>("grant_id"),
      field<&agent::AgentCredentialGrant::bearer_token>("bearer_token"),
      field<&agent::AgentCredentialGrant::expires_at_ms>("expires_at_ms"),
  };
};

// The value under "pinned" skips keys it does not know.
template <>
struct Record<agent::PinnedVersion> {
  static constexpr std::string_view name = "struct variant SecretVersionPolicy::Pinned";
  static constexpr auto fields = std::tuple{
      field<&agent::PinnedVersion::version_id>("version_id"),
  };
};

// Read from text only: "active", {"active":null}, or {"pinned":{...}} / {"pinned":[...]}.
template <>
struct Codec<agent::SecretVersionPolicy> {
  // This specialization has to be visible before the policy is first read or written, or the
  // general codec would be instantiated in its place.
  static bool read(TextReader& s, agent::SecretVersionPolicy& v);
  // Writes "active" as a bare string, so a policy read as {"active":null} comes back out in the
  // shorter form.
  static void write(Writer& w, const agent::SecretVersionPolicy& v);
};

template <>
struct Record<agent::FunctionSecretReference> {
  static constexpr std::string_view name = "struct FunctionSecretReference";
  static constexpr Unknown unknown = Unknown::Refuse;
  // Leaving out "version_policy" gives ActiveVersion, through the variant's default construction.
  // The id and the target have no such fallback.
  static constexpr auto fields = std::tuple{
      field<&agent::FunctionSecretReference::secret_id>("secret_id"),
      field<&agent::FunctionSecretReference::target>("target"),
      field<&agent::FunctionSecretReference::version_policy>("version_policy").defaulted(),
  };
};

template <>
struct Record<agent::ResolvedEnvironmentVariable> {
  static constexpr std::string_view name = "struct ResolvedEnvironmentVariable";
  // An entry with a key other than the two below is refused, not read in part.
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr auto fields = std::tuple{
      field<&agent::ResolvedEnvironmentVariable::target>("target"),
      field<&agent::ResolvedEnvironmentVariable::value>("value"),
  };
};

}  // namespace cloud::json
