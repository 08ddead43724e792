// The agent's own time limits, checked on each heartbeat tick: the runtime's
// initialization deadline, a runtime task that ended, and each execution's
// inactivity deadline; and giving the runtime up with every attempt it held.
#include <vector>

#include "agent/function_agent.h"
#include "agent/registration.h"
#include "runtime/agent_log.h"

namespace cloud::agent {
namespace {

using Reason = FunctionFailureReason;

std::uint64_t free_room(const FunctionAgent& agent) {
  const std::uint64_t used = agent.outbox.size();
  return agent.config.max_outbox_events > used ? agent.config.max_outbox_events - used : 0;
}

}  // namespace

rt::awaitable<void> abandon_function_runtime(FunctionAgent& agent, FunctionFailureReason reason, std::string message) {
  if (agent.runtime) {
    EmbeddedRuntime runtime = std::move(*agent.runtime);
    agent.runtime.reset();
    co_await shutdown_embedded_runtime(std::move(runtime), agent.config.shutdown_timeout);
  }
  // Taken out first: a push may drop a record of its own.
  auto records = std::move(agent.executions);
  agent.executions.clear();
  for (auto& [attempt_id, record] : records)
    push_agent_event(agent, event::Result{AttemptFailed{attempt_id, record.assignment.fence_token, reason, message}});
}

rt::awaitable<void> enforce_agent_deadlines(FunctionAgent& agent) {
  const std::uint64_t room = free_room(agent);
  if (!agent.runtime) co_return;
  const Instant now = agent.now();
  const EmbeddedRuntime& runtime = *agent.runtime;
  std::optional<std::pair<Reason, std::string_view>> failure;
  if (!runtime.initialized && runtime.initialization_deadline && now >= *runtime.initialization_deadline)
    failure.emplace(Reason::FunctionTimeout, "function runtime initialization timed out");
  else if (runtime.runtime_task.finished())
    failure.emplace(Reason::RuntimeLost, "embedded function runtime stopped");
  if (failure) {
    // Every failure must fit; otherwise the next tick, after heartbeats
    // have made room, tries again.
    if (room >= agent.executions.size()) {
      std::string message(failure->second);
      co_await abandon_function_runtime(agent, failure->first, std::move(message));
    }
    co_return;
  }
  if (room == 0) co_return;
  std::vector<std::string> expired;
  for (const auto& [attempt_id, record] : agent.executions) {
    if (expired.size() >= room) break;
    if (record.deadline && *record.deadline <= now) expired.push_back(attempt_id);
  }
  for (const std::string& attempt_id : expired) {
    if (agent.runtime) {
      RuntimeInput cancel = input::Cancel{attempt_id};
      auto delivered =
          co_await deliver_embedded_runtime_input(agent.runtime->input_sender, std::move(cancel), agent.config.request_timeout);
      if (!delivered)
        log_event({LogLevel::Warn,
                   kAgentTarget,
                   "cancel timed-out function execution",
                   {{"error", std::string_view(delivered.error().text())}, {"attempt_id", std::string_view(attempt_id)}}});
    }
    const auto it = agent.executions.find(attempt_id);
    if (it == agent.executions.end()) {
      // Nothing else runs between collection and removal: a broken invariant.
      if (!agent.fatal_error) agent.fatal_error = AgentError::message("expired attempt remains before removal");
      co_return;
    }
    const std::uint64_t fence_token = it->second.assignment.fence_token;
    agent.executions.erase(it);
    push_agent_event(agent, event::Result{AttemptFailed{attempt_id, fence_token, Reason::FunctionTimeout,
                                                        std::string("function execution timed out")}});
  }
}

}  // namespace cloud::agent
