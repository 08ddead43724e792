// The function agent's error: a chain of context messages over the error
// that caused it. Its plain text is the outermost message; its full text is
// every message, outermost first, joined by ": ".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cloud::agent {

class AgentError {
 public:
  static AgentError message(std::string text) { return AgentError(std::move(text), Kind::Plain); }
  // The deterministic-replay mismatch of one attempt: its display text is
  // the message itself, and it is recognised however far it was passed.
  static AgentError replay_mismatch(std::string text) {
    return AgentError(std::move(text), Kind::ReplayEventHistoryMismatch);
  }
  // The Function Service fenced this agent for good (status 410); `inner`
  // is the status and the answer's text.
  static AgentError fenced(std::string_view inner) {
    return AgentError("function agent was terminally fenced: " + std::string(inner), Kind::Fenced);
  }
  bool is_fenced() const { return kind_ == Kind::Fenced; }

  // This error as the cause of a new outermost message.
  AgentError with_context(std::string outer) && {
    messages_.insert(messages_.begin(), std::move(outer));
    return std::move(*this);
  }

  const std::string& text() const { return messages_.front(); }
  std::string full_text() const;
  // "ReplayEventHistoryMismatch(\"...\")" for a mismatch, else the full text.
  std::string debug_text() const;

  // The mismatch message when the innermost error is a replay mismatch.
  const std::string* replay_mismatch_message() const {
    return kind_ == Kind::ReplayEventHistoryMismatch ? &messages_.back() : nullptr;
  }

  const std::vector<std::string>& messages() const { return messages_; }

 private:
  enum class Kind : unsigned char { Plain, ReplayEventHistoryMismatch, Fenced };
  AgentError(std::string text, Kind kind) : messages_{std::move(text)}, kind_(kind) {}

  std::vector<std::string> messages_;  // outermost first
  Kind kind_;                          // of the innermost message
};

AgentError make_invalid_public_key_error();

}  // namespace cloud::agent
