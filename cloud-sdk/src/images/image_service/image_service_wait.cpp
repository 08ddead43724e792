// Waiting for an Image Service build: the poll, its status lines, and the
// log followers it starts and finishes.
#include "images/image_service/image_service_wait.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/url/url.h"
#include "images/image_http.h"
#include "images/image_service/builder_log_follow.h"
#include "images/image_service/builder_log_relay.h"
#include "images/image_service/image_service_answers.h"
#include "images/image_service/image_service_requests.h"

namespace cloud::sdk {

namespace {

using E = SandboxImageBuildError;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kPollInterval{3};
constexpr std::uint64_t kWaitLimitSecs = 1800;
// How long followers may go on after the build has ended, so that the last log lines still arrive.
// A wait that times out passes zero instead.
constexpr std::chrono::seconds kFinishGrace{2};

// The running followers of one wait; dropping the set aborts them.
class FollowerSet {
 public:
  // The counter is shared with the completion callbacks, because the destructor cancels the tasks
  // without waiting for them and a callback can run after the set is gone.
  FollowerSet() : live_(std::make_shared<std::atomic<std::size_t>>(0)) {}
  FollowerSet(const FollowerSet&) = delete;
  FollowerSet& operator=(const FollowerSet&) = delete;
  ~FollowerSet() { abort(); }

  // The count goes up before the task starts; otherwise a task that ended at once could lower it
  // below zero. The callback ignores the task's result, so a follower that fails only stops being
  // counted.
  void spawn(rt::awaitable<void> task) {
    rt::CancelHandle cancel;
    live_->fetch_add(1);
    rt::spawn(std::move(task), [live = live_](std::expected<void, rt::TaskError>) {
      live->fetch_sub(1);
    }, cancel);
    cancels_.push_back(std::move(cancel));
  }
  std::size_t live() const { return live_->load(); }
  // Only asks the tasks to stop; live() falls later, as their callbacks run. Handles of ended
  // tasks stay in the list, so they are cancelled again here and once more by the destructor.
  void abort() {
    for (const auto& c : cancels_) c.cancel();
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> live_;
  std::vector<rt::CancelHandle> cancels_;
};

// Works in two stages: followers first get the grace to end by themselves, then the rest are
// aborted and waited for. Log lines are passed to the sink throughout, so they come out before the
// caller reports the build's result.
rt::awaitable<void> finish_builder_log_followers(Clock::duration grace, FollowerSet& followers,
                                                 BuilderLogRelay& relay,
                                                 const BuildProgressSink& sink) {
  const auto deadline = Clock::now() + grace;
  const std::size_t running = followers.live();
  drain_builder_log_relay(relay, sink);
  // With a grace of zero the deadline has already passed, so this stage is skipped and the abort
  // follows at once.
  if (running != 0 && Clock::now() < deadline) {
    // Until every follower has ended or the grace is over.
    std::function<bool()> all_ended = [&] { return followers.live() == 0; };
    co_await relay_builder_logs_until(relay, sink, deadline, all_ended);
    drain_builder_log_relay(relay, sink);
  }
  followers.abort();
  std::function<bool()> all_stopped = [&] { return followers.live() == 0; };
  // Cancelling takes effect later, so the relay is served in short slices until the count reaches
  // zero. This loop has no time limit of its own.
  while (followers.live() != 0) {
    co_await relay_builder_logs_until(relay, sink, Clock::now() + kBuilderLogRelaySlice, all_stopped);
  }
  // Picks up lines written between the last slice and the end of the last follower.
  drain_builder_log_relay(relay, sink);
}

// An absent status compares unequal to "running" and gives none. An answer that lacks the attempt
// or the sandbox is not recorded, so a later poll can still start the follower.
std::optional<std::string> next_log_target(const BuildStatusAnswer& status,
                                           BuilderLogTargets& followed) {
  if (status.status.value != "running") return std::nullopt;
  const auto& attempt = status.attempt_no.value;
  const auto& sandbox = status.builder_sandbox_id.value;
  if (!attempt || !sandbox) return std::nullopt;
  // The insert both tests and records the pair. (1, "a") gives "a" on the first poll and none on
  // the next; (2, "a") gives "a" again.
  if (!followed.emplace(*attempt, *sandbox).second) return std::nullopt;
  return sandbox;
}

}  // namespace

// Does the same check on a raw answer; the wait loop calls next_log_target directly because it has
// already read the answer.
std::optional<std::string> next_builder_log_target(const json::Value& status,
                                                   BuilderLogTargets& followed) {
  return next_log_target(read_answer<BuildStatusAnswer>(status), followed);
}

rt::awaitable<BuildResult<json::Value>> wait_image_service_build(
    const HttpTransport& transport, const ImageServiceAccess& access,
    const json::Value& create_answer, const std::string& image_name, const BuildProgressSink& sink) {
  auto build_id = image_service_build_id(create_answer);
  if (!build_id) co_return std::unexpected(std::move(build_id.error()));
  // The id fills one segment: an answer cannot steer the poll elsewhere.
  const std::string status_path = "/builds/" + url::encode_path_segment(*build_id);
  // The time limit runs from here, not from the creation of the build.
  const auto deadline = Clock::now() + std::chrono::seconds(kWaitLimitSecs);
  // Declared before the followers: they are aborted before the relay goes.
  BuilderLogRelay relay;
  FollowerSet followers;
  BuilderLogTargets followed;
  std::string last_key;

  for (;;) {
    drain_builder_log_relay(relay, sink);
    auto polled = co_await send_for_json(transport, transport.request("GET", status_path),
                                         "build status poll failed");
    if (!polled) co_return std::unexpected(std::move(polled.error()));
    const auto answer = read_answer<BuildStatusAnswer>(polled->value);
    // Only "failed" and "succeeded" end the loop. Any other status, including an absent one shown
    // as "unknown", keeps it polling until the deadline.
    const std::string status = answer.status.value.value_or("unknown");
    const std::uint64_t attempt = answer.attempt_no.value.value_or(0);
    // A status line appears only when this key changes: "running/1" followed by "running/1" prints
    // once, and "running/2" prints again.
    const std::string key = status + "/" + std::to_string(attempt);
    if (key != last_key) {
      emit_build_event(sink, BuildEvent::status("Build " + *build_id + ": " + status +
                                                " (attempt " + std::to_string(attempt) + ")"));
      last_key = key;
    }

    if (status == "failed") {
      co_await finish_builder_log_followers(kFinishGrace, followers, relay, sink);
      co_return std::unexpected(E::message("build " + *build_id + " failed: " +
                                           answer.error.value.value_or("no error recorded")));
    }
    if (status == "succeeded") {
      co_await finish_builder_log_followers(kFinishGrace, followers, relay, sink);
      const auto& image_id = answer.image_id.value;
      if (!image_id) {
        co_return std::unexpected(
            E::message("build " + *build_id + " succeeded but reports no image_id"));
      }
      // The build status carries only the id, so the image record that the caller gets needs a
      // request of its own.
      auto image = co_await send_for_json(
          transport, transport.request("GET", "/images/" + url::encode_path_segment(*image_id)),
          "published image lookup failed");
      if (!image) co_return std::unexpected(std::move(image.error()));
      emit_build_event(sink, BuildEvent::status("Image '" + image_name + "' published (" +
                                                std::string(kCasImageScheme) + *image_id + ")"));
      co_return std::move(image->value);
    }
    if (auto sandbox = next_log_target(answer, followed)) {
      emit_build_event(sink, BuildEvent::status("Following Image Service builder logs for attempt " +
                                                std::to_string(attempt) + "..."));
      // Followers of earlier attempts are not stopped when a new one starts; they run until they
      // end or the wait finishes.
      followers.spawn(follow_builder_logs_task(access, *sandbox, attempt, relay.writer()));
    }
    // Checked after the status, so a build that has ended by the last poll still gives its real
    // result and not a timeout.
    if (Clock::now() >= deadline) {
      co_await finish_builder_log_followers(Clock::duration::zero(), followers, relay, sink);
      co_return std::unexpected(E::message("build " + *build_id + " did not finish within " +
                                           std::to_string(kWaitLimitSecs) + "s"));
    }
    // The pause is cut short at the deadline, which leaves one last poll there: at 1799 s the next
    // poll is due at 1800 s, not 1802 s.
    const auto next_poll = std::min(Clock::now() + kPollInterval, deadline);
    std::function<bool()> never;
    co_await relay_builder_logs_until(relay, sink, next_poll, never);
    report_builder_log_drops(relay, sink);
  }
}

}  // namespace cloud::sdk
