// Lifecycle lines on standard output: a CloudEvents-style envelope, keys in
// ascending order at every level, one write per line. Writing never fails
// the runtime: a line that cannot be written becomes a WARN in the log.
#pragma once

#include <string>
#include <string_view>

#include "foundation/codec/rfc3339.h"
#include "foundation/codec/uuid.h"
#include "wire/assignment.h"

namespace cloud::agent {

inline constexpr std::string_view kAllocationsStarted = "allocations_started";
inline constexpr std::string_view kAllocationsFinished = "allocations_finished";

void emit_lifecycle_event(const AgentAssignment& assignment, std::string_view event,
                          std::string_view message);
void emit_request_context(const AgentAssignment& assignment);

// The lines themselves (no line feed), for a given instant and id.
std::string lifecycle_line(const AgentAssignment& assignment, std::string_view event,
                           std::string_view message, codec::UnixTime now, const codec::Uuid& id);
std::string request_context_line(const AgentAssignment& assignment, codec::UnixTime now,
                                 const codec::Uuid& id);

}  // namespace cloud::agent
