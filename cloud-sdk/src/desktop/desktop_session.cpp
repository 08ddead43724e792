/*
 * Opens a desktop session and manages its shared handle. Connecting first repeats a small probe
 * command in the sandbox until the VNC port accepts connections, then opens the tunnel and runs
 * the RFB handshake over it, all racing one timer when the time-out fits the clock. The finished
 * session is moved into a shared cell, and later calls reach it through that cell's lock. Calls on
 * the handle first compare fork generations, so a forked child leaves the lock and the stream
 * alone.
 */
#include "desktop/desktop_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "foundation/text/secret_text.h"
#include "foundation/json/value.h"

namespace cloud::sdk {

namespace asio = boost::asio;

namespace {

constexpr auto kProbePause = std::chrono::milliseconds(250);

json::Value probe_request(std::uint16_t port) {
  json::Object o;
  o.insert("command", json::Value("/bin/bash"));
  json::Value::Array args;
  args.emplace_back("-c");
  // Bash opens a TCP connection through its /dev/tcp redirection, so the exit code tells whether
  // the connect worked and no other tool is needed.
  args.emplace_back("exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port));
  o.insert("args", json::Value(std::move(args)));
  o.insert("timeout_secs", json::Value(2));
  return json::Value(std::move(o));
}

// One probe: the daemon opens a connection to the port; exit code 0 means
// something listens there. A probe past the deadline fails.
rt::awaitable<bool> probe_once(const SandboxProxyClient& proxy, std::uint16_t port,
                               std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::optional<RequestTimeout> limit;
  if (deadline) {
    const auto left = *deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return false;
    // Rounded up, so a small positive remainder does not become a limit of zero.
    limit = RequestTimeout::from_nanoseconds(std::chrono::ceil<std::chrono::nanoseconds>(left));
  }
  std::vector<RunProcessEvent> events;
  auto run = co_await sandbox_proxy_stream_run_process(proxy, probe_request(port), events, limit);
  // A failed run counts as "not listening yet": the caller tries again and the error is not
  // reported.
  if (!run) co_return false;
  for (const auto& e : events) {
    if (const auto* exited = std::get_if<RunProcessEvent::Exited>(&e.event)) {
      co_return exited->exit_code && *exited->exit_code == 0;
    }
  }
  co_return false;
}

}  // namespace

rt::awaitable<Result<DesktopSession>> desktop_handshake(
    const SandboxProxyClient& proxy, const std::optional<std::string>& password, std::uint16_t port,
    bool shared, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // There is no limit on the number of tries. Without a deadline this goes on until the port
  // answers or the coroutine is cancelled; past the deadline each probe fails at once, and the
  // timer's cancellation ends the loop during the pause.
  while (!co_await probe_once(proxy, port, deadline)) {
    if (!co_await rt::sleep(kProbePause)) co_return std::unexpected(desktop_error("desktop connect cancelled"));
  }
  auto tunnel = co_await DesktopTunnel::connect(proxy.transport, proxy.host_header,
                                                proxy.sandbox_id_header, port);
  if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
  co_return co_await rfb_handshake(std::move(*tunnel), password, shared);
}

rt::awaitable<Result<DesktopHandle>> connect_desktop_session(SandboxProxyClient proxy,
                                                             std::optional<std::string> password,
                                                             RequestTimeout connect_timeout,
                                                             std::uint16_t port, bool shared) {
  // Wipes the password on each way out, including errors and exceptions. It refers to the
  // coroutine's own parameter, which the handshake only borrows.
  struct Wipe {
    std::optional<std::string>& p;
    ~Wipe() {
      if (p) text::wipe(*p);
    }
  } wipe{password};
  using Clock = asio::steady_timer::clock_type;
  const auto now = Clock::now();
  const auto limit = connect_timeout.saturated();
  std::optional<Result<DesktopSession>> done;
  // A limit that would overflow the clock when added to now is treated as no limit, so no timer is
  // started.
  if (limit >= Clock::time_point::max() - now) {
    done = co_await desktop_handshake(proxy, password, port, shared);  // no deadline
  } else {
    auto ex = co_await asio::this_coro::executor;
    const auto deadline = now + std::chrono::duration_cast<Clock::duration>(limit);
    asio::steady_timer timer(ex, deadline);
    // The optional gives the group an empty value to hold when the attempt ends without a result.
    // Capturing by reference works because the group completes only after both operations have
    // ended, the cancelled one included.
    auto attempt = [&]() -> rt::awaitable<std::optional<Result<DesktopSession>>> {
      co_return co_await desktop_handshake(proxy, password, port, shared, deadline);
    };
    // The first to finish wins; the other is cancelled, and a handshake cut
    // short drops what it had opened.
    auto [order, failure, result, timer_ec] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, attempt(), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // order[0] is the index of the first to finish: 0 is the handshake, 1 the timer. If the timer
    // was first, done stays empty and the time-out error follows, even if the handshake also
    // completed.
    if (order[0] == 0 && !failure && result) done = std::move(*result);
    if (order[0] == 0 && failure) std::rethrow_exception(failure);
  }
  if (!done) {
    co_return std::unexpected(desktop_error("timed out while connecting desktop session after " +
                                   desktop_seconds_text(connect_timeout) + "s"));
  }
  if (!*done) co_return std::unexpected(std::move(done->error()));
  // The cell records the current fork generation as it is made, which is what inherited() compares
  // against later.
  auto cell = std::make_shared<DesktopSessionCell>();
  cell->session = std::move(**done);
  co_return cell;
}

rt::awaitable<Result<void>> close_desktop_session(DesktopHandle handle) {
  if (handle->inherited()) co_return Result<void>{};
  // Waits for a running operation to finish before the tunnel is closed.
  auto guard = co_await handle->lock.scoped_lock();
  co_return co_await handle->session.tunnel->close();
}

rt::awaitable<Result<std::pair<std::uint16_t, std::uint16_t>>> desktop_framebuffer_size(DesktopHandle handle) {
  if (handle->inherited()) co_return std::unexpected(desktop_inherited_error());
  // Under the lock, so a resize during a running screenshot cannot give a width and height from
  // different sizes.
  auto guard = co_await handle->lock.scoped_lock();
  co_return std::pair{handle->session.width, handle->session.height};
}

void release_desktop_handle(DesktopHandle& handle) {
  // The heap copy is deliberately never deleted: its reference keeps the count above zero for the
  // life of the child. The move leaves handle null, so the reset below then does nothing.
  if (handle && handle->inherited()) new DesktopHandle(std::move(handle));
  handle.reset();
}

}  // namespace cloud::sdk
