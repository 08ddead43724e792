/*
 * Builds the readable forms of an error from its chain of messages, and the fixed error for an
 * invalid public key.
 */
#include "agent_error.h"

#include "foundation/text/quoted.h"

namespace cloud::agent {

std::string AgentError::full_text() const {
  std::string out;
  for (const auto& m : messages_) {
    // The address test keeps the separator after an empty outermost message: "" and "x" give ":
    // x".
    if (!out.empty() || &m != &messages_.front()) out += ": ";
    out += m;
  }
  return out;
}

std::string AgentError::debug_text() const {
  // Once context has been added, the full text is used instead.
  if (kind_ == Kind::ReplayEventHistoryMismatch && messages_.size() == 1)
    return "ReplayEventHistoryMismatch(" + text::quoted(messages_.front()) + ")";
  return full_text();
}

AgentError make_invalid_public_key_error() {
  return AgentError::message("Function Agent credential public key is invalid");
}

}  // namespace cloud::agent
