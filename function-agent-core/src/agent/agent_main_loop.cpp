/*
 * Registers the agent, then runs a single loop that handles one ready source per turn: the
 * heartbeat timer, the inbox, finished I/O tasks or a shutdown signal. Agent state is changed from
 * this loop and the calls it awaits, while background tasks report back through the inbox. Reading
 * the inbox depends on outbox room, so that the events its messages lead to have somewhere to go.
 * Once the loop has begun, every ending goes through `stop_with`, which cancels the I/O tasks
 * before it shuts the runtime down.
 */
#include "agent/agent_main_loop.h"

#include <limits>
#include <random>

#include "agent/agent_heartbeat.h"
#include "agent/registration.h"
#include "agent/shutdown_signal.h"
#include "runtime/agent_log.h"

namespace cloud::agent {
namespace {

using Clock = std::chrono::steady_clock;

// Compares against the maximum minus `b`, so the test itself cannot wrap: with `a` one below the
// maximum and `b` 2, the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The first point start + k * period after now; the clock's end when that
// lies beyond it.
Instant next_tick_after(Instant start, std::chrono::nanoseconds period, Instant now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
  // With a period of 10 s and 25 s elapsed, k is 3 and the next tick falls at 30 s. At exactly 20
  // s it is also 3, so the result is strictly later than now. The period must not be zero.
  const std::int64_t k = elapsed.count() / period.count() + 1;
  // Checked by division before the multiplication below, which would otherwise overflow a signed
  // integer.
  if (k > std::numeric_limits<std::int64_t>::max() / period.count()) return Instant::max();
  return saturating_deadline(start, std::chrono::nanoseconds(k * period.count()));
}

// The stop sequence; the agent then ends with `outcome` (none: success).
rt::awaitable<std::expected<void, AgentError>> stop_with(FunctionAgent& agent, std::optional<AgentError> outcome) {
  // The outcome is returned only after the whole stop sequence has run, so an error never cuts the
  // shutdown short.
  agent.io_tasks.cancel_all();
  co_await stop_active_executions(agent);
  if (outcome) co_return std::unexpected(std::move(*outcome));
  co_return std::expected<void, AgentError>{};
}

// A broken invariant ends the agent: no further step may build on it.
bool fatal(const FunctionAgent& agent) { return agent.fatal_error.has_value(); }

// Both conditions are tested again before each message, since handling one can change the reserve
// or set `fatal_error`. Messages left behind stay queued for a later turn.
rt::awaitable<void> drain_inbox(FunctionAgent& agent) {
  while (!fatal(agent) && inbox_admits(agent)) {
    std::optional<AgentRuntimeInput> message;
    if (agent.inbox_receiver.try_receive(message) != QueueReceiver<AgentRuntimeInput>::Polled::Value) break;
    co_await handle_runtime_message(agent, std::move(*message));
  }
}

// One tick: inbox, deadlines, heartbeat. An error only for a fence.
rt::awaitable<std::expected<void, AgentError>> tick(FunctionAgent& agent) {
  // The inbox comes first so that reports already queued are reflected in the attempts and events
  // this tick's heartbeat carries.
  co_await drain_inbox(agent);
  if (fatal(agent)) co_return std::expected<void, AgentError>{};
  co_await enforce_agent_deadlines(agent);
  if (fatal(agent)) co_return std::expected<void, AgentError>{};
  auto sent = co_await send_agent_heartbeat(agent);
  if (!sent) {
    // Only a fence ends the agent. Other failures are logged and count as a finished tick, and the
    // events still in the outbox can go with the next heartbeat.
    if (sent.error().is_fenced()) co_return std::unexpected(std::move(sent.error()));
    log_event({LogLevel::Warn,
               kAgentTarget,
               "function-agent heartbeat failed; retaining outbox",
               {{"error", std::string_view(sent.error().text())}}});
  }
  co_return std::expected<void, AgentError>{};
}

enum class Source { Timer, Inbox, IoTasks, Signal };

}  // namespace

// For example, 3 events, 2 executions, 1 preparation and 1 delivery make a reserve of 7.
std::uint64_t inbox_reserve(const FunctionAgent& agent) {
  std::uint64_t reserve = agent.outbox.size();
  reserve = saturating_add(reserve, agent.executions.size());
  reserve = saturating_add(reserve, agent.pending_assignments.size());
  return saturating_add(reserve, agent.inflight_call_results.size());
}

bool inbox_admits(const FunctionAgent& agent) {
  // With a capacity of 8, a reserve of 8 still admits and 9 does not: a message handled uses a
  // place already counted. `offer_call_result` stops at 8 because it adds a new place. The minimum
  // of 1 keeps the inbox shut when the capacity is 0.
  return std::max<std::uint64_t>(inbox_reserve(agent), 1) <= agent.config.max_outbox_events;
}

rt::awaitable<void> stop_active_executions(FunctionAgent& agent) {
  if (const std::uint64_t n = agent.executions.size(); n > 0)
    log_event({LogLevel::Info, kAgentTarget, "stopping active function executions", {{"count", n}}});
  agent.executions.clear();
  if (!agent.runtime) co_return;
  // Moved out and reset before the wait, so `agent.runtime` already reads as absent during the
  // shutdown and a second call returns early.
  EmbeddedRuntime runtime = std::move(*agent.runtime);
  agent.runtime.reset();
  co_await shutdown_embedded_runtime(std::move(runtime), agent.config.shutdown_timeout);
}

rt::awaitable<std::expected<void, AgentError>> run_function_agent(FunctionAgent agent) {
  // Named: GCC 12 mishandles class temporaries built inside a co_await.
  RegisterAgentRequest request{agent.config.agent_id, agent.config.incarnation, agent.config.registration_token,
                               agent.workload_identity->credential_transport_identity()};
  auto registered = co_await register_function_agent(agent.function_service_client, std::move(request),
                                                     agent.config.registration_attempts,
                                                     agent.config.registration_retry);
  if (!registered) co_return std::unexpected(std::move(registered.error()));
  const RegisterAgentResponse& answer = *registered;
  if (answer.protocol_version != kAgentProtocolVersion)
    co_return std::unexpected(AgentError::message("Function Service returned protocol version " +
                                                  std::to_string(answer.protocol_version) + "; agent requires " +
                                                  std::to_string(kAgentProtocolVersion)));
  // Equality is refused too: with 4 for both, four executions alone bring the reserve to 4 and
  // `offer_call_result` would start no delivery. A capacity of 5 leaves one place for it.
  if (agent.config.max_outbox_events <= answer.max_concurrency)
    co_return std::unexpected(AgentError::message("agent max_outbox_events " +
                                                  std::to_string(agent.config.max_outbox_events) +
                                                  " must exceed function max_concurrency " +
                                                  std::to_string(answer.max_concurrency)));
  // Set before the first tick, so event numbering follows on from the registration answer.
  agent.outbox.set_next_sequence(answer.next_event_sequence);
  agent.max_concurrency = answer.max_concurrency;
  log_event({LogLevel::Info,
             kAgentTarget,
             "function agent registered",
             {{"agent_id", std::string_view(agent.config.agent_id)},
              {"incarnation", std::string_view(agent.config.incarnation)},
              {"sandbox_id", std::string_view(answer.sandbox_id)},
              {"namespace", std::string_view(answer.namespace_)},
              {"application", std::string_view(answer.application)},
              {"function", std::string_view(answer.function)},
              {"max_concurrency", std::uint64_t{answer.max_concurrency}}}});

  const std::chrono::nanoseconds period = agent.config.heartbeat_interval;
  const Instant start = Clock::now();
  Instant next_tick = start;  // the first tick at once
  std::minstd_rand pick(std::random_device{}());
  ShutdownSignal shutdown;

  for (;;) {
    // Looked at on every turn, because both a tick and a handled message can leave `fatal_error`
    // set without returning an error.
    if (fatal(agent)) {
      std::optional<AgentError> broken = std::move(agent.fatal_error);
      co_return co_await stop_with(agent, std::move(broken));
    }
    shutdown.listen();
    // An inbox that may not be read is left out of the wait; its queued messages would make every
    // wait return at once and the loop would spin.
    const bool admitted = inbox_admits(agent);
    std::vector<Waitable*> sources{&shutdown};
    if (admitted) sources.push_back(&agent.inbox_receiver);
    if (!agent.io_tasks.empty()) sources.push_back(&agent.io_tasks);
    // The result is ignored: the timer takes part only as the deadline, and each source is polled
    // again below whatever ended the wait.
    co_await wait_ready(std::move(sources), next_tick);

    // Of the sources ready now, the first in an order that starts anywhere.
    constexpr Source kOrder[] = {Source::Timer, Source::Inbox, Source::IoTasks, Source::Signal};
    // A start of 2 gives the order IoTasks, Signal, Timer, Inbox. The random start keeps a source
    // that is always ready, such as a busy inbox, from starving the others.
    const std::size_t first = pick() % 4;
    for (std::size_t i = 0; i < 4; ++i) {
      const Source source = kOrder[(first + i) % 4];
      if (source == Source::Signal) {
        // In this inner loop `continue` passes to the next source, while `break` ends the turn
        // after one piece of work. If nothing proves ready, the outer loop simply waits again.
        if (!shutdown.requested()) continue;
        log_event({LogLevel::Info, kAgentTarget, "function-agent shutdown requested", {}});
        std::optional<AgentError> none;
        co_return co_await stop_with(agent, std::move(none));
      }
      if (source == Source::Timer) {
        if (Clock::now() < next_tick) continue;
        auto ticked = co_await tick(agent);
        // Taken from the clock after the tick, so points that passed during a slow one are
        // skipped, not made up: with a 10 s period, a tick that runs from 20 s to 37 s is followed
        // by one at 40 s.
        next_tick = next_tick_after(start, period, Clock::now());
        if (!ticked) {
          std::optional<AgentError> fenced = std::move(ticked.error());
          co_return co_await stop_with(agent, std::move(fenced));
        }
        break;
      }
      if (source == Source::Inbox) {
        if (!admitted) continue;
        std::optional<AgentRuntimeInput> message;
        if (agent.inbox_receiver.try_receive(message) != QueueReceiver<AgentRuntimeInput>::Polled::Value) continue;
        co_await handle_runtime_message(agent, std::move(*message));
        break;
      }
      // Joins one finished task per turn. A failed task is only logged and does not end the agent.
      auto joined = agent.io_tasks.try_join_next();
      if (!joined) continue;
      if (!*joined)
        log_event({LogLevel::Warn,
                   kAgentTarget,
                   "function-agent I/O task failed",
                   {{"error", std::string_view(joined->error())}}});
      break;
    }
  }
}

rt::awaitable<void> run_embedded_agent_task(FunctionAgent agent) {
  // The agent is moved into the inner coroutine, which owns it to the end; this task returns
  // nothing, so an error is passed on only through the log.
  auto outcome = co_await run_function_agent(std::move(agent));
  if (!outcome)
    log_event({LogLevel::Error,
               kPythonAgentTarget,
               "embedded Python function agent stopped",
               {{"error", std::string_view(outcome.error().text())}}});
}

}  // namespace cloud::agent
