// The embedded runtime loop between the agent's main task and the language
// runner, the delivery of one input under a time-out, and the graceful stop.
// Class temporaries are never built inside a co_await expression: GCC 12
// mishandles them.
#include <random>

#include "agent/function_agent.h"
#include "agent/registration.h"
#include "runtime/agent_log.h"

namespace cloud::agent {
namespace {

// Next keeps the loop going, EndQuietly leaves it without a word, and Stop leaves it and reports
// the error to the agent inbox.
enum class Turn { Next, EndQuietly, Stop };

// `error` is set together with Stop, by stop_with; the end of the loop dereferences it on that
// turn alone.
struct TurnOutcome {
  Turn turn = Turn::Next;
  std::optional<AgentError> error;
};

TurnOutcome stop_with(AgentError e) { return {Turn::Stop, std::move(e)}; }

// Each thread has its own generator, seeded on first use, so the draw needs no lock.
bool coin() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1u) != 0;
}

void warn(std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_event({LogLevel::Warn, kAgentTarget, message, fields});
}

}  // namespace

// The agent's inputs go to the loop, the loop's SDK inputs go to the runner, and the runner's
// outputs come back to the loop, which forwards them to `inbox`. The agent's side keeps the input
// sender and the task handle, the runner's side the two SDK ends. When either side lets go, a
// queue the loop reads is closed and the loop ends.
std::pair<EmbeddedRuntime, EmbeddedRuntimeHandle> start_embedded_runtime(std::uint64_t capacity,
                                                                          QueueSender<AgentRuntimeInput> inbox) {
  auto [input_sender, input_receiver] = make_queue<RuntimeInput>(capacity);
  auto [output_sender, output_receiver] = make_queue<SdkOutput>(capacity);
  auto [sdk_sender, sdk_receiver] = make_queue<SdkInput>(capacity);
  EmbeddedRuntime runtime;
  runtime.input_sender = std::move(input_sender);
  runtime.runtime_task = TaskHandle::spawn(run_embedded_runtime(std::move(input_receiver), std::move(output_receiver),
                                                                std::move(sdk_sender), std::move(inbox)));
  EmbeddedRuntimeHandle handle;
  handle.sdk_output_sender = std::move(output_sender);
  handle.sdk_input_receiver = std::move(sdk_receiver);
  return {std::move(runtime), std::move(handle)};
}

rt::awaitable<void> run_embedded_runtime(QueueReceiver<RuntimeInput> inputs, QueueReceiver<SdkOutput> sdk_outputs,
                                         QueueSender<SdkInput> sdk_inputs, QueueSender<AgentRuntimeInput> inbox) {
  // Local to this coroutine and changed by its turns alone, so the protocol state needs no lock.
  RuntimeState state;
  TurnOutcome outcome;
  while (outcome.turn == Turn::Next) {
    // Aborted while busy: end at this turn rather than at the next wait.
    const bool aborted = co_await Wake::cancelled();
    if (aborted) break;
    // Either queue may be served first when both are ready: a fresh draw
    // every turn, so neither side can starve the other.
    const bool sdk_first = coin();
    bool handled = false;
    // A turn serves at most one message. The second pass looks at the other queue, and runs only
    // if the first found nothing and the loop is to go on.
    for (int pass = 0; pass < 2 && !handled && outcome.turn == Turn::Next; ++pass) {
      // With sdk_first true, pass 0 is the SDK side and pass 1 the input side. With it false, pass
      // 0 compares true with false and takes the input side first.
      const bool sdk_side = (pass == 0) == sdk_first;
      if (sdk_side) {
        std::optional<SdkOutput> output;
        const auto polled = sdk_outputs.try_receive(output);
        if (polled == QueueReceiver<SdkOutput>::Polled::Closed) {
          outcome.turn = Turn::EndQuietly;  // the runner's object is gone
        } else if (polled == QueueReceiver<SdkOutput>::Polled::Value) {
          handled = true;
          auto outputs = handle_runner_output(state, std::move(*output));
          if (!outputs) {
            outcome = stop_with(std::move(outputs.error()).with_context("apply embedded SDK output"));
            break;
          }
          // One runner output can yield several messages, sent in order. While the inbox is full
          // the loop waits here and reads neither queue, so a slow agent holds the runner back.
          for (auto& one : *outputs) {
            AgentRuntimeInput message = inbox::RuntimeOutput{std::move(one)};
            const SendResult sent = co_await inbox.send(std::move(message));
            if (sent != SendResult::Sent) {
              outcome.turn = Turn::EndQuietly;  // no agent to hear the rest
              break;
            }
          }
        }
      } else {
        std::optional<RuntimeInput> input;
        const auto polled = inputs.try_receive(input);
        if (polled == QueueReceiver<RuntimeInput>::Polled::Closed) {
          outcome.turn = Turn::EndQuietly;  // the agent let the runtime go
        } else if (polled == QueueReceiver<RuntimeInput>::Polled::Value) {
          handled = true;
          auto applied = apply_platform_results(state, std::move(*input));
          if (!applied) {
            outcome = stop_with(std::move(applied.error()).with_context("apply embedded agent input"));
            break;
          }
          // An input may leave nothing to tell the runner; the turn then ends without a send.
          if (*applied) {
            SdkInput message = std::move(**applied);
            const SendResult sent = co_await sdk_inputs.send(std::move(message));
            // Unlike a closed output queue, which ends the loop quietly, a runner that no longer
            // takes input is an error the agent hears about.
            if (sent == SendResult::Closed)
              outcome = stop_with(AgentError::message("language runner dropped its SDK input channel"));
            else if (sent != SendResult::Sent)
              outcome.turn = Turn::EndQuietly;  // aborted while waiting for room
          }
        }
      }
    }
    // After a served message both queues are polled again before any sleep, so a backlog drains
    // without waiting.
    if (handled || outcome.turn != Turn::Next) continue;
    std::vector<Waitable*> sources{&inputs, &sdk_outputs};
    const bool ready = co_await wait_ready(std::move(sources));
    if (!ready) outcome.turn = Turn::EndQuietly;  // aborted
  }
  if (outcome.turn == Turn::Stop) {
    AgentRuntimeInput message = inbox::RuntimeStopped{outcome.error->full_text()};
    // The send result is not looked at: the loop ends whether or not the agent is still there to
    // read it.
    co_await inbox.send(std::move(message));
  }
}

rt::awaitable<std::expected<void, AgentError>> deliver_embedded_runtime_input(QueueSender<RuntimeInput>& sender,
                                                                              RuntimeInput input,
                                                                              std::chrono::nanoseconds timeout) {
  // Fixed before the send, so the time spent waiting for room counts against `timeout`.
  const Instant deadline = saturating_deadline(std::chrono::steady_clock::now(), timeout);
  const SendResult sent = co_await sender.send(std::move(input), deadline);
  if (sent == SendResult::Sent) co_return std::expected<void, AgentError>{};
  if (sent == SendResult::Closed) co_return std::unexpected(AgentError::message("embedded runtime stopped"));
  // Every result other than Sent and Closed ends here, a cancelled wait included.
  co_return std::unexpected(AgentError::message("embedded runtime input delivery timed out"));
}

rt::awaitable<void> shutdown_embedded_runtime(EmbeddedRuntime runtime, std::chrono::nanoseconds budget) {
  // One deadline covers both the queueing of Shutdown and the wait for the loop: of a 5 s budget,
  // 2 s spent on a full queue leave 3 s for the loop to end.
  const Instant deadline = saturating_deadline(std::chrono::steady_clock::now(), budget);
  RuntimeInput shutdown = input::Shutdown{};
  const SendResult sent = co_await runtime.input_sender.send(std::move(shutdown), deadline);
  if (sent == SendResult::Closed)
    warn("could not deliver graceful shutdown to embedded function runtime", {{"error", "channel closed"}});
  else if (sent == SendResult::TimedOut)
    warn("embedded function runtime input queue did not drain before shutdown deadline");
  // The only sender: the loop takes what is queued, Shutdown last, then ends.
  runtime.input_sender.reset();
  // Shutdown did not get into the queue, so the loop is asked to stop now instead of working
  // through what is still queued. The wait below then covers its ending.
  if (sent != SendResult::Sent) runtime.runtime_task.abort();
  const bool ended = co_await runtime.runtime_task.wait_until(deadline);
  // Also reached when this wait itself is cancelled. The abort is requested but its effect is not
  // awaited.
  if (!ended) {
    runtime.runtime_task.abort();
    warn("embedded function runtime did not stop before shutdown deadline");
  }
}

}  // namespace cloud::agent
