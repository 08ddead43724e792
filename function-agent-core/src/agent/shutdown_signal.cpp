#include "agent/shutdown_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "agent/registration.h"
#include "runtime/agent_log.h"

namespace cloud::agent {
namespace {

// Touched by the handler: only lock-free atomics and write(2).
std::atomic<std::uint64_t> g_count{0};
std::atomic<int> g_wake_fd{-1};
struct sigaction g_previous[2];
std::atomic<bool> g_installed[2];

// Everything else runs on the dispatcher thread or the loops, under this.
struct Registry {
  std::mutex mutex;
  WaitList waiters;
  bool dispatcher = false;
};
Registry& registry() {
  static auto* r = new Registry();  // never destroyed: the dispatcher outlives exit
  return *r;
}

int index_of(int signal) { return signal == SIGTERM ? 0 : 1; }

void chain(int signal, siginfo_t* info, void* context) {
  const struct sigaction& prev = g_previous[index_of(signal)];
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction != nullptr) prev.sa_sigaction(signal, info, context);
    return;
  }
  if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr)
    prev.sa_handler(signal);
}

void on_signal(int signal, siginfo_t* info, void* context) {
  const int saved = errno;
  g_count.fetch_add(1, std::memory_order_acq_rel);
  const int fd = g_wake_fd.load(std::memory_order_acquire);
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(fd, &byte, 1);  // a full pipe is already a wake-up
  }
  chain(signal, info, context);
  errno = saved;
}

void dispatch(int read_fd) {
  char buf[64];
  for (;;) {
    const auto n = ::read(read_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::lock_guard lock(registry().mutex);
    registry().waiters.notify_all();
  }
}

// The wake pipe and its dispatcher thread, once; false with the reason.
bool start_dispatcher(std::string& error) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.dispatcher) return true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return false;
  }
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  try {
    std::thread(dispatch, fds[0]).detach();
  } catch (const std::exception& e) {
    ::close(fds[0]);
    ::close(fds[1]);
    error = e.what();
    return false;
  }
  g_wake_fd.store(fds[1], std::memory_order_release);
  r.dispatcher = true;
  return true;
}

// Guards the installations and the count of listeners that use them.
std::mutex g_install_mutex;
std::size_t g_listeners = 0;

bool install(int signal, std::string& error) {
  const int i = index_of(signal);
  if (g_installed[i].load(std::memory_order_acquire)) return true;
  if (!start_dispatcher(error)) return false;
  struct sigaction action {};
  action.sa_sigaction = &on_signal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(signal, &action, &g_previous[i]) != 0) {
    error = std::strerror(errno);
    return false;
  }
  g_installed[i].store(true, std::memory_order_release);
  return true;
}

// Gives the signal its previous disposition back, unless someone replaced
// ours meanwhile (theirs stays).
void uninstall(int signal) {
  const int i = index_of(signal);
  if (!g_installed[i].load(std::memory_order_acquire)) return;
  struct sigaction current {};
  if (::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
      current.sa_sigaction == &on_signal)
    ::sigaction(signal, &g_previous[i], nullptr);
  g_installed[i].store(false, std::memory_order_release);
}

}  // namespace

ShutdownSignal::ShutdownSignal() = default;

// The last listener to go gives both signals back: with no agent left to
// stop, SIGTERM and Ctrl-C do what they did before (a default action ends
// the process).
ShutdownSignal::~ShutdownSignal() {
  if (!counted_) return;
  std::lock_guard lock(g_install_mutex);
  if (--g_listeners > 0) return;
  uninstall(SIGTERM);
  uninstall(SIGINT);
}

void ShutdownSignal::listen() {
  std::lock_guard lock(g_install_mutex);
  if (!counted_) {
    counted_ = true;
    ++g_listeners;
  }
  std::string error;
  if (!install(SIGTERM, error))
    log_event({LogLevel::Warn, kAgentTarget, "install function-agent SIGTERM handler", {{"error", error}}});
  error.clear();
  if (!install(SIGINT, error))
    log_event({LogLevel::Warn, kAgentTarget, "install function-agent Ctrl-C handler", {{"error", error}}});
  if (!counting_ && (g_installed[0].load() || g_installed[1].load())) {
    counting_ = true;
    seen_ = g_count.load(std::memory_order_acquire);
  }
}

bool ShutdownSignal::requested() const {
  return counting_ && g_count.load(std::memory_order_acquire) != seen_;
}

bool ShutdownSignal::ready_or_register(const std::shared_ptr<Wake>& w) {
  std::lock_guard lock(registry().mutex);
  if (requested()) return true;
  registry().waiters.add(w);
  return false;
}

void ShutdownSignal::unregister(const Wake* w) {
  std::lock_guard lock(registry().mutex);
  registry().waiters.remove(w);
}

}  // namespace cloud::agent
