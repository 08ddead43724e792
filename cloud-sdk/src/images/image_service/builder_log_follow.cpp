// Following an Image Service builder's output through its sandbox's proxy.
#include "images/image_service/builder_log_follow.h"

#include <functional>
#include <optional>

#include "core/retry_rules.h"
#include "images/builder_commands.h"
#include "images/builder_reach.h"
#include "sandboxes/sandbox_api_client.h"

namespace cloud::sdk {

using E = SandboxImageBuildError;

// The whole string is taken as a path: "/opt/b/." splits into "", "opt", "b" and ".", which leaves
// "b". Arguments are not cut off, so "b --x" is compared as it stands.
bool is_image_builder_command(std::string_view command) {
  // The last normal component of the path: empty and "." parts do not count.
  std::string_view last;
  std::size_t start = 0;
  // A start equal to the size is still valid and yields an empty last part; size + 1 ends the
  // loop.
  while (start <= command.size()) {
    std::size_t slash = command.find('/', start);
    std::string_view part = command.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    start = slash == std::string_view::npos ? command.size() + 1 : slash + 1;
    if (part.empty() || part == ".") continue;
    last = part;
  }
  return last == kImageBuilderProgram;
}

// A failed listing and one without a match are both tried again, with a pause before each attempt
// but the first.
rt::awaitable<BuildResult<ProcessInfo>> find_builder_process(const SandboxProxyClient& proxy) {
  std::optional<ClientError> kept;
  for (int attempt = 0; attempt < kBuilderProcessListings; ++attempt) {
    if (attempt > 0) co_await rt::sleep(kBuilderPause);
    auto listed = co_await sandbox_proxy_list_processes(proxy);
    if (!listed) {
      // The latest listing error is kept even if a later listing succeeds without a match, so the
      // final text can still name it.
      kept = std::move(listed.error());
      continue;
    }
    const ProcessInfo* best = nullptr;
    for (const ProcessInfo& p : listed->value) {
      if (!is_image_builder_command(p.command)) continue;
      // The lowest pid wins: of 42 and 17, 17 is taken. The pointer refers into this attempt's
      // listing, so the process is copied out before the listing goes away.
      if (best == nullptr || p.pid < best->pid) best = &p;
    }
    if (best != nullptr) co_return *best;
  }
  std::string text = std::string(kImageBuilderProgram) + " process was not found";
  if (kept) text += " after process-list errors: " + kept->display();
  co_return std::unexpected(E::message(std::move(text)));
}

// Each step feeds the next: the sandbox record gives the URL and routing hint for the proxy, the
// proxy lists the processes, and the pid found selects the output to follow. The first failure
// ends the chain.
rt::awaitable<BuildResult<void>> follow_builder_process_logs(const ImageServiceAccess& access,
                                                             std::string builder_sandbox_id,
                                                             BuilderLogRelay::Writer relay) {
  auto transport = sandbox_api_client_for_api_url(access);
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  SandboxApiClient api{*transport, *transport, access.namespace_, is_local_api_host(access.api_url)};
  auto info = co_await sandbox_api_get_sandbox(api, builder_sandbox_id);
  if (!info) co_return std::unexpected(E::client(std::move(info.error())));
  auto proxy = resolve_sandbox_proxy_url(*transport, builder_sandbox_id, info->value.sandbox_url,
                                         info->value.routing_hint);
  if (!proxy) co_return std::unexpected(std::move(proxy.error()));
  auto process = co_await find_builder_process(*proxy);
  if (!process) co_return std::unexpected(std::move(process.error()));

  // The callbacks are plain functions that cannot await, so they use offer. They capture relay by
  // reference, which holds because it lives in this coroutine's frame until the awaited follow
  // ends. A line without a stream counts as stdout.
  std::function<void(OutputEvent&&)> on_line = [&relay](OutputEvent&& event) {
    relay.offer(BuildEvent::build_log(event.stream ? std::move(*event.stream) : "stdout",
                                      std::move(event.line)));
  };
  std::function<void(BuildEvent)> on_status = [&relay](BuildEvent event) {
    relay.offer(std::move(event));
  };
  auto followed = co_await follow_process_output(*proxy, process->pid, on_line, on_status);
  if (!followed) co_return std::unexpected(std::move(followed.error()));
  co_return BuildResult<void>{};
}

// Parameters are taken by value so that the task owns them across its suspensions.
rt::awaitable<void> follow_builder_logs_task(ImageServiceAccess access,
                                             std::string builder_sandbox_id, std::uint64_t attempt,
                                             BuilderLogRelay::Writer relay) {
  auto followed = co_await follow_builder_process_logs(access, builder_sandbox_id, relay);
  if (followed) co_return;
  // A failure to follow becomes a warning event and is not returned to the caller.
  co_await relay.send(BuildEvent::warning("Could not follow builder logs for attempt " +
                                          std::to_string(attempt) + " (" + builder_sandbox_id +
                                          "): " + followed.error().text()));
}

}  // namespace cloud::sdk
