// Why an attempt failed: twelve names, written as a plain string and read
// from a parsed value as a string or a single-key object.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "foundation/json/record.h"

namespace cloud::agent {

enum class FunctionFailureReason : std::uint8_t {
  InternalError,
  FunctionError,
  FunctionTimeout,
  RequestError,
  Cancelled,
  OutOfMemory,
  AgentLost,
  RuntimeLost,
  SandboxLost,
  CredentialRejected,
  CredentialUnavailable,
  ReplayEventHistoryMismatch,
};

inline constexpr std::array<std::string_view, 12> kFailureReasonNames = {
    "internal_error",      "function_error", "function_timeout", "request_error",
    "cancelled",           "out_of_memory",  "agent_lost",       "runtime_lost",
    "sandbox_lost",        "credential_rejected", "credential_unavailable",
    "replay_event_history_mismatch",
};

std::string_view failure_reason_name(FunctionFailureReason reason);

}  // namespace cloud::agent

namespace cloud::json {

template <>
struct Codec<agent::FunctionFailureReason> {
  static bool read(ValueReader& s, agent::FunctionFailureReason& v);
  // Set aside first, so the text path gives the same answers as the tree one.
  static bool read(TextReader& s, agent::FunctionFailureReason& v);
  static void write(Writer& w, agent::FunctionFailureReason v) {
    w.string(agent::failure_reason_name(v));
  }
};

}  // namespace cloud::json
