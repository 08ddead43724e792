// One attempt that the Function Service gives the agent, read from the
// heartbeat answer and written again, without its empty keys, for the runner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/json/record.h"
#include "wire/blob.h"
#include "wire/history.h"
#include "wire/secrets.h"
#include "wire/wire_rules.h"

namespace cloud::agent {

// One argument of the attempt. Inline data stays base64 text here, unlike DataArgument in
// call_graph.h, which holds decoded bytes. The inline data, the blob and the read plan are
// separate members and the type does not tie them together, so code that takes an input must look
// at which of them is filled.
struct AgentInput {
  std::optional<std::string> source_function_call_id;
  std::string data_base64;
  std::optional<BlobReference> blob;
  std::optional<AgentReadPlan> read;
  std::string metadata_base64;
  // Starts from the shared default, so an input built in code without a type does not carry an
  // empty string.
  std::string content_type = default_content_type();
  bool operator==(const AgentInput&) const = default;
};

// Kept in a vector by the assignment, so order and repeated names survive, unlike the header maps
// of the transfer plans in blob.h.
struct RequestHeader {
  std::string name;
  std::string value;
  bool operator==(const RequestHeader&) const = default;
};

// Equality covers every member, so the same attempt_id with another fence_token or another read
// plan compares as a different assignment.
struct AgentAssignment {
  std::string attempt_id;
  // Travels with attempt_id: the results, the active attempts and most events in heartbeat.h carry
  // the same pair, so keep the two together when copying.
  std::uint64_t fence_token = 0;
  std::string function_run_id;
  std::string request_id;
  std::string project_id;
  // The underscore is there because "namespace" is a C++ keyword; the JSON key has none.
  std::string namespace_;
  std::string application;
  std::string application_version;
  std::string function;
  std::uint64_t timeout_ms = 0;
  std::uint64_t initialization_timeout_ms = 0;
  std::vector<AgentInput> inputs;
  std::vector<RequestHeader> request_headers;
  std::string call_metadata_base64;
  // The code can come as inline base64, as a blob reference or with a read plan. An empty string
  // or an unset optional means that form was not given; the digest below is a plain string beside
  // all three.
  std::string application_code_base64;
  std::optional<BlobReference> application_code_blob;
  std::optional<AgentReadPlan> application_code_read;
  std::string application_code_sha256;
  std::vector<ExecutionHistoryEntry> execution_history;
  std::vector<FunctionSecretReference> secret_references;
  std::string credential_transport_identity;
  std::optional<AgentCredentialGrant> credential_grant;
  std::vector<ResolvedEnvironmentVariable> resolved_environment;
  bool operator==(const AgentAssignment&) const = default;
};

// Appends the assignment's object as the runner receives it.
void serialize_agent_assignment(std::string& out, const AgentAssignment& assignment);

}  // namespace cloud::agent

namespace cloud::json {

// The optional members and data_base64 are left out when they hold nothing. metadata_base64 and
// content_type are defaulted but have no omit rule, so they are written even when empty.
template <>
struct Record<agent::AgentInput> {
  static constexpr std::string_view name = "struct AgentInput";
  static constexpr auto fields = std::tuple{
      field<&agent::AgentInput::source_function_call_id>("source_function_call_id")
          .omit_if_absent(),
      field<&agent::AgentInput::data_base64>("data_base64").defaulted().omit_if_empty(),
      field<&agent::AgentInput::blob>("blob").omit_if_absent(),
      field<&agent::AgentInput::read>("read").omit_if_absent(),
      field<&agent::AgentInput::metadata_base64>("metadata_base64").defaulted(),
      field<&agent::AgentInput::content_type>("content_type").defaulted(),
  };
};

// Neither key is defaulted or omitted, so a header with an empty value still shows both keys.
template <>
struct Record<agent::RequestHeader> {
  static constexpr std::string_view name = "struct RequestHeader";
  static constexpr auto fields = std::tuple{
      field<&agent::RequestHeader::name>("name"),
      field<&agent::RequestHeader::value>("value"),
  };
};

// A new member has to be added here as well as in the struct: one missing from this list would
// still count in operator== but have no JSON key. "inputs" has no omit rule, so a call without
// arguments still writes an empty list, while request_headers, execution_history,
// secret_references and resolved_environment disappear when empty.
template <>
struct Record<agent::AgentAssignment> {
  using A = agent::AgentAssignment;
  static constexpr std::string_view name = "struct AgentAssignment";
  static constexpr auto fields = std::tuple{
      field<&A::attempt_id>("attempt_id"),
      field<&A::fence_token>("fence_token"),
      field<&A::function_run_id>("function_run_id"),
      field<&A::request_id>("request_id"),
      field<&A::project_id>("project_id").defaulted().omit_if_empty(),
      field<&A::namespace_>("namespace"),
      field<&A::application>("application"),
      field<&A::application_version>("application_version"),
      field<&A::function>("function"),
      field<&A::timeout_ms>("timeout_ms"),
      field<&A::initialization_timeout_ms>("initialization_timeout_ms"),
      field<&A::inputs>("inputs"),
      field<&A::request_headers>("request_headers").defaulted().omit_if_empty(),
      field<&A::call_metadata_base64>("call_metadata_base64"),
      field<&A::application_code_base64>("application_code_base64").defaulted().omit_if_empty(),
      field<&A::application_code_blob>("application_code_blob").omit_if_absent(),
      field<&A::application_code_read>("application_code_read").omit_if_absent(),
      field<&A::application_code_sha256>("application_code_sha256"),
      field<&A::execution_history>("execution_history").defaulted().omit_if_empty(),
      field<&A::secret_references>("secret_references").defaulted().omit_if_empty(),
      field<&A::credential_transport_identity>("credential_transport_identity")
          .defaulted()
          .omit_if_empty(),
      field<&A::credential_grant>("credential_grant").omit_if_absent(),
      field<&A::resolved_environment>("resolved_environment").defaulted().omit_if_empty(),
  };
};

}  // namespace cloud::json
