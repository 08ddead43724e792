/*
 * Builds JSON lines about an assignment and writes them to standard output. The two line builders
 * make the event data and wrap it in a shared envelope, taking time and id as arguments. The two
 * emit functions pass such a builder to a common routine, which supplies the current time and a
 * fresh id and writes the line. A failure there ends in a log event rather than a return value.
 */
#include "runtime/lifecycle.h"

#include <chrono>

#include "foundation/json/value.h"
#include "foundation/json/writer.h"
#include "foundation/runtime/output_line.h"
#include "runtime/agent_log.h"

namespace cloud::agent {
namespace {

json::Value envelope(std::string_view source, json::Value data, codec::UnixTime now, const codec::Uuid& id) {
  json::Object o(json::ObjectOrder::Sorted);
  o.insert("data", std::move(data));
  o.insert("id", id.to_string());
  o.insert("source", source);
  o.insert("specversion", "1.0");
  o.insert("timestamp", codec::format_rfc3339(now, {6, false, codec::Rfc3339Offset::Z}));
  o.insert("type", "ai.quillmarsh.event");
  return o;
}

// Splits the clock's nanoseconds into whole seconds and the rest: 1500000000 gives 1 and
// 500000000. The rest is unsigned, so this expects times from 1970 on.
codec::UnixTime now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return {ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

// Builds and writes one line; any failure is the warning `warning`.
template <class Build>
void emit(std::string_view warning, std::string_view event, Build build) {
  std::string error;
  if (auto id = codec::new_uuid_v4(); !id) {
    error = id.error();
  } else {
    std::string line = build(now(), *id);
    // The line feed is added before the write, so that text and ending go out in one call.
    line += '\n';
    if (auto written = rt::write_line(1, line, "stdout"); !written) error = written.error();
  }
  if (error.empty()) return;
  // An empty event name means the caller has none, and the field is left out of the warning.
  if (event.empty())
    log_event({LogLevel::Warn, kRuntimeTarget, warning, {{"error", error}}});
  else
    log_event({LogLevel::Warn, kRuntimeTarget, warning, {{"error", error}, {"event", event}}});
}

}  // namespace

// Some names change on the way out: attempt_id is written as allocation_id and function_run_id as
// function_call_id. The allocations array holds exactly one entry.
std::string lifecycle_line(const AgentAssignment& a, std::string_view event, std::string_view message,
                           codec::UnixTime now, const codec::Uuid& id) {
  json::Object allocation(json::ObjectOrder::Sorted);
  allocation.insert("allocation_id", a.attempt_id);
  allocation.insert("application", a.application);
  allocation.insert("application_version", a.application_version);
  allocation.insert("function", a.function);
  allocation.insert("function_call_id", a.function_run_id);
  allocation.insert("namespace", a.namespace_);
  allocation.insert("request_id", a.request_id);
  json::Object data(json::ObjectOrder::Sorted);
  data.insert("allocations", json::Value::Array{json::Value(std::move(allocation))});
  data.insert("event", event);
  data.insert("message", message);
  return json::to_string(envelope("/quillmarsh/function_agent/events", std::move(data), now, id));
}

std::string request_context_line(const AgentAssignment& a, codec::UnixTime now, const codec::Uuid& id) {
  json::Object data(json::ObjectOrder::Sorted);
  data.insert("event", "request_context");
  data.insert("message", "Function Agent request context");
  data.insert("request_id", a.request_id);
  return json::to_string(envelope("/quillmarsh/function_executor/logger", std::move(data), now, id));
}

void emit_lifecycle_event(const AgentAssignment& a, std::string_view event, std::string_view message) {
  // The lambda captures by reference, which works because emit calls it before returning.
  emit("failed to emit Function Agent lifecycle event", event,
       [&](codec::UnixTime t, const codec::Uuid& id) { return lifecycle_line(a, event, message, t, id); });
}

void emit_request_context(const AgentAssignment& a) {
  emit("failed to emit Function Agent request context", {},
       [&](codec::UnixTime t, const codec::Uuid& id) { return request_context_line(a, t, id); });
}

}  // namespace cloud::agent
