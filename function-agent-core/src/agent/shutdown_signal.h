// SIGTERM and Ctrl-C for the agent's main loop. The handlers are installed
// when a loop first waits and stay while any listener lives; a signal is
// latched, so one that arrives while the loop is busy is seen at its next
// wait. A previous handler that is a real function still runs (Python's
// Ctrl-C handler, for one); a default action is never chained, so the
// agent, not the kernel, ends the work. When the last listener goes, the
// previous dispositions come back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/agent_queue.h"

namespace cloud::agent {

class ShutdownSignal final : public Waitable {
 public:
  ShutdownSignal();
  ~ShutdownSignal() override;
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  // Installs what is still missing; each listener that cannot be installed
  // is logged at WARN, and then only the other one can end the wait. The
  // first installation marks where this listener starts counting.
  void listen();

  // A signal arrived since this listener started counting.
  bool requested() const;

  bool ready_or_register(const std::shared_ptr<Wake>& w) override;
  void unregister(const Wake* w) override;

 private:
  bool counted_ = false;  // among the listeners that keep the handlers
  bool counting_ = false;
  std::uint64_t seen_ = 0;
};

}  // namespace cloud::agent
