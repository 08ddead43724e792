#pragma once
// The background health probe of a builder sandbox while its builder runs:
// one GET of the daemon's health every 120 s, results dropped. It keeps the
// sandbox's proxy route warm during long builds; nothing reads its outcome.

#include <chrono>
#include <utility>

#include "foundation/runtime/runtime.h"
#include "sandboxes/sandbox_proxy_client.h"

namespace cloud::sdk {

inline constexpr std::chrono::seconds kHealthProbePeriod{120};

rt::awaitable<void> probe_builder_sandbox_health_task(SandboxProxyClient client,
                                                      std::chrono::nanoseconds period);

// The running probe; aborted when this handle goes (or abort() is called).
class BuilderHealthProbe {
 public:
  BuilderHealthProbe() = default;
  BuilderHealthProbe(const BuilderHealthProbe&) = delete;
  BuilderHealthProbe& operator=(const BuilderHealthProbe&) = delete;
  BuilderHealthProbe(BuilderHealthProbe&& o) noexcept
      : cancel_(o.cancel_), active_(std::exchange(o.active_, false)) {}
  BuilderHealthProbe& operator=(BuilderHealthProbe&&) = delete;
  ~BuilderHealthProbe() { abort(); }

  void abort() {
    if (active_) cancel_.cancel();
    active_ = false;
  }

 private:
  friend BuilderHealthProbe start_builder_health_probe(SandboxProxyClient client,
                                                       std::chrono::nanoseconds period);
  rt::CancelHandle cancel_;
  bool active_ = false;
};

BuilderHealthProbe start_builder_health_probe(SandboxProxyClient client,
                                              std::chrono::nanoseconds period = kHealthProbePeriod);

}  // namespace cloud::sdk
