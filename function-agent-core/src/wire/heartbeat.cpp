/*
 * Writes the heartbeat body and single outbox events as JSON text. Both functions go through
 * json::to_string, and events reach the hand-written codec below, which puts the sequence first,
 * then the type, then the payload's fields in the same object.
 */
#include "wire/heartbeat.h"

namespace cloud::agent {

std::string serialize_agent_heartbeat_request(const AgentHeartbeatRequest& request) {
  return json::to_string(request);
}

std::string encode_agent_event(const AgentEvent& event) { return json::to_string(event); }

}  // namespace cloud::agent

namespace cloud::json {

void Codec<agent::AgentEvent>::write(Writer& w, const agent::AgentEvent& v) {
  using Payload = agent::AgentEventPayload;
  static constexpr std::array<std::string_view, 6> kTypes = {
      "progress",      "result",   "function_call", "function_call_result_ack",
      "request_state", "request_state_result_ack"};
  // Catches an added or removed payload type, but not a changed order: the names must follow the
  // alternatives of AgentEventPayload by hand.
  static_assert(kTypes.size() == std::variant_size_v<Payload>);
  w.begin_object();
  w.key("sequence");
  w.u64(v.sequence);
  w.key("type");
  w.string(kTypes[v.payload.index()]);
  std::visit(
      [&](const auto& alt) {
        detail::write_fields(w, alt);
        using Alt = std::remove_cvref_t<decltype(alt)>;
        // The operation joins the same object after the shared fields, giving for example
        // {"sequence":7,"type":"request_state",...,"operation":"get","key":"k"}.
        if constexpr (std::is_same_v<Alt, agent::event::RequestState>) {
          std::visit(
              [&](const auto& op) {
                w.key(Tagged<agent::RequestStateOperation>::tag);
                w.string(Tagged<agent::RequestStateOperation>::variants[alt.operation.index()]);
                detail::write_fields(w, op);
              },
              alt.operation);
        }
      },
      v.payload);
  w.end_object();
}

}  // namespace cloud::json
