// The periodic health probe of a builder sandbox.
#include "images/builder_sandbox/health_probe.h"

namespace cloud::sdk {

rt::awaitable<void> probe_builder_sandbox_health_task(SandboxProxyClient client,
                                                      std::chrono::nanoseconds period) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::int64_t tick = 1;  // the tick at the start completes at once
  auto due = start + period;
  for (;;) {
    const auto now = Clock::now();
    if (due > now && !co_await rt::sleep(due - now)) co_return;
    (void)co_await sandbox_proxy_check_health(client);
    const auto after = Clock::now();
    ++tick;
    const auto next = start + period * tick;
    if (next <= after) {
      // Missed ticks fire once, at once; later ones keep the start's rhythm.
      due = after;
      tick = (after - start) / period;
    } else {
      due = next;
    }
  }
}

BuilderHealthProbe start_builder_health_probe(SandboxProxyClient client,
                                              std::chrono::nanoseconds period) {
  BuilderHealthProbe probe;
  rt::CancelHandle cancel;
  rt::spawn(probe_builder_sandbox_health_task(std::move(client), period),
            [](std::expected<void, rt::TaskError>) {}, cancel);
  probe.cancel_ = cancel;
  probe.active_ = true;
  return probe;
}

}  // namespace cloud::sdk
