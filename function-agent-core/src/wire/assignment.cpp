/*
 * Appends an assignment to the caller's string as JSON, following Record<AgentAssignment>'s field
 * list.
 */
#include "wire/assignment.h"

namespace cloud::agent {

void serialize_agent_assignment(std::string& out, const AgentAssignment& assignment) {
  json::Writer w(out);
  json::write(w, assignment);
}

}  // namespace cloud::agent
