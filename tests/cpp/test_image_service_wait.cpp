// The Image Service build wait with its builder-log followers against the
// fake: a follower that reattaches after a broken stream relays each line
// once, a follower still streaming when the build fails is aborted, a
// failed poll ends the wait without a retry, and a builder process that never
// shows names the latest failed listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "foundation/json/json.h"
#include "foundation/runtime/runtime.h"
#include "images/image_service/image_service_builds.h"
#include "images/builder_reach.h"
#include "sandbox_record.h"

namespace {

using namespace cloud::sdk;
namespace json = cloud::json;
namespace rt = cloud::rt;

// A printf format with two slots, status and exit_code. The second has no quotes around it, so
// that it can become either null or a number.
constexpr const char* kProcess =
    R"({"handle":57,"pid":57,"status":"%s","exit_code":%s,"signal":null,"oom_killed":false,)"
    R"("stdin_writable":false,"command":"/usr/local/bin/qm-image-builder","args":[],)"
    R"("started_at":"2026-01-01T00:00:00Z","ended_at":null,"managed":null})";

std::string process(bool running) {
  // The text must stay below 512 bytes: snprintf would cut a longer one short and leave broken
  // JSON in the script.
  char buf[512];
  std::snprintf(buf, sizeof buf, kProcess, running ? "running" : "exited", running ? "null" : "0");
  return buf;
}

// Locks on both sides, so events may be delivered on one thread while the test reads on another.
// events() returns a copy, which can be searched without holding the lock.
class Recorder final : public BuildEventReceiver {
 public:
  void deliver(BuildEvent event) override {
    std::lock_guard lock(m_);
    events_.push_back(std::move(event));
  }
  std::vector<BuildEvent> events() {
    std::lock_guard lock(m_);
    return events_;
  }

 private:
  std::mutex m_;
  std::vector<BuildEvent> events_;
};

class ImageServiceWait : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("QUILLMARSH_SANDBOX_PROXY_URL");
    access_.api_url = fake_.base_url();
    access_.token = cloud::text::SecretText("tok");
    // The transport is rooted at /images/v4, while access_ keeps the bare API URL because sandbox
    // lookups go to /v1 beside it.
    auto t = build_http_transport(new_image_api_client_config(fake_.base_url() + "/images/v4", access_));
    ASSERT_TRUE(t.has_value());
    transport_ = std::make_unique<HttpTransport>(*t);
    // The record names the fake as the sandbox's own URL, so calls to the builder's process API
    // come back to the same fake.
    const std::string record = cloud::testing::sandbox_record(
        {{"sandbox_id", R"("sb-b1")"}, {"sandbox_url", json::to_string(json::Value(fake_.base_url()))}});
    fake_.script(R"({"method":"GET","path":"/v1/namespaces/default/sandboxes/sb-b1",)"
                 R"("responses":[{"json":)" + record + "}]}");
    // Process 57 is the default builder for all tests. A test that scripts this path again, as the
    // last one does, gets its own answers instead.
    fake_.script(R"({"method":"GET","path":"/api/v1/processes","responses":[{"json":{"processes":[)" +
                 process(true) + "]}}]}");
  }

  // Each element answers one status poll, in order, so a list also fixes when the build changes
  // state.
  void statuses(const std::string& list) {
    auto r = fake_.control("POST", "images", R"({"enabled":true,"statuses":)" + list + "}");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // A failure to run the task is thrown and so fails the test, while the build's own outcome is
  // returned for the test to judge. The id "ib-7" and the name "demo" appear again in the expected
  // texts.
  BuildResult<json::Value> wait() {
    auto created = json::parse(R"({"build_id":"ib-7"})", json::ObjectOrder::Sorted);
    auto r = rt::block_on(wait_image_service_build(*transport_, access_, *created, "demo", sink_));
    if (!r) throw std::runtime_error(r.error().text);
    return std::move(*r);
  }

  // One event-stream piece as a JSON string of the script.
  static std::string line(const char* text) {
    // Encoded twice: the event's data is JSON, and the whole piece then becomes a JSON string in
    // the script. The blank line ends the event. `text` is inserted unescaped, so it must hold no
    // quotes or backslashes.
    return json::to_string(json::Value(std::string("data: {\"line\":\"") + text +
                                       "\",\"timestamp\":1,\"stream\":\"stdout\"}\n\n"));
  }

  cloud::testing::FakePlatform fake_;
  ImageServiceAccess access_;
  std::unique_ptr<HttpTransport> transport_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  // Must be declared after recorder_, because members are initialised in order and this one copies
  // that pointer.
  BuildProgressSink sink_ = recorder_;
};

TEST_F(ImageServiceWait, ReattachedFollowerRelaysEachLineOnce) {
  statuses(R"([{"status":"running","attempt_no":1,"builder_sandbox_id":"sb-b1"},)"
           R"({"status":"succeeded","attempt_no":1,"image_id":"ab"}])");
  // The first stream breaks after two lines, and the second starts again from the beginning. The
  // follower must skip the two lines it has already relayed and pass on only "three".
  fake_.script(R"({"method":"GET","path":"/api/v1/processes/57/output/follow","responses":[)"
               R"({"sse":[)" + line("one") + "," + line("two") + R"(],"close":"mid_body"},)"
               R"({"sse":[)" + line("one") + "," + line("two") + "," + line("three") + "]}]}");
  // Asked after each stream ends: the first answer says running, so the follower reattaches; the
  // second says exited, so it stops.
  fake_.script(R"({"method":"GET","path":"/api/v1/processes/57","responses":[{"json":)" +
               process(true) + "},{\"json\":" + process(false) + "}]}");
  auto image = wait();
  ASSERT_TRUE(image.has_value()) << image.error().text();
  // The name in the result is the one the fake supplies, while the last event uses "demo", the
  // name given to the wait.
  EXPECT_EQ(json::to_string(*image), R"({"image_id":"ab","name":"published"})");
  // The order is part of the check: "three" comes before the succeeded line, so a finished build
  // still lets its follower deliver the remaining output.
  const std::vector<BuildEvent> expected = {
      BuildEvent::status("Build ib-7: running (attempt 1)"),
      BuildEvent::status("Following Image Service builder logs for attempt 1..."),
      BuildEvent::build_log("stdout", "one"),
      BuildEvent::build_log("stdout", "two"),
      BuildEvent::status("Process stream interrupted; reattaching to process 57..."),
      BuildEvent::build_log("stdout", "three"),
      BuildEvent::status("Build ib-7: succeeded (attempt 1)"),
      BuildEvent::status("Image 'demo' published (cas-v1:ab)"),
  };
  EXPECT_EQ(recorder_->events(), expected);
}

TEST_F(ImageServiceWait, FailedBuildAbortsAFollowerThatStillStreams) {
  statuses(R"([{"status":"running","attempt_no":1,"builder_sandbox_id":"sb-b1"},)"
           R"({"status":"failed","attempt_no":1}])");
  // "hold" keeps the stream open after its one line, so a wait that let the follower run to its
  // end would never return.
  fake_.script(R"({"method":"GET","path":"/api/v1/processes/57/output/follow","responses":[)"
               R"({"sse":[)" + line("busy") + R"(],"hold":true}]})");
  auto image = wait();
  ASSERT_FALSE(image.has_value());
  // The failed status carries no error field, and the message says so instead of ending in
  // nothing.
  EXPECT_EQ(image.error().text(), "build ib-7 failed: no error recorded");
  auto events = recorder_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), BuildEvent::status("Build ib-7: failed (attempt 1)"));
  // Without this line the test could pass with a follower that had never attached.
  EXPECT_NE(std::find(events.begin(), events.end(), BuildEvent::build_log("stdout", "busy")),
            events.end());
  // The held stream was given up by the client, not left open.
  auto conns = json::parse(fake_.connections_json());
  ASSERT_TRUE(conns.has_value());
  bool closed_by_client = false;
  for (const json::Value& c : conns->as_array()) {
    const json::Value* by = c.find("closed_by");
    // One connection closed by the client is enough. The type check skips connections that have no
    // closer recorded.
    closed_by_client |= by != nullptr && by->is_string() && by->as_string() == "client";
  }
  EXPECT_TRUE(closed_by_client) << fake_.connections_json();
}

TEST_F(ImageServiceWait, FailedPollEndsTheWaitAtOnce) {
  statuses(R"([{"http_status":502,"body":{"error":"gw"}}])");
  auto image = wait();
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error().text(), R"(build status poll failed (HTTP 502 Bad Gateway): {"error":"gw"})");
  auto state = json::parse(fake_.control("GET", "images", "").body);
  ASSERT_TRUE(state.has_value());
  // The fake lists the build id of each poll it received, so a single entry means the 502 was not
  // retried.
  EXPECT_EQ(json::to_string(*state->find("polls")), R"(["ib-7"])");
}

TEST_F(ImageServiceWait, BuilderProcessNotFoundNamesTheLatestListingError) {
  // Ten listings 1 s apart: empty, another program, a failure, then empty.
  fake_.script(R"({"method":"GET","path":"/api/v1/processes","responses":[)"
               R"({"json":{"processes":[]}},)"
               R"({"json":{"processes":[{"handle":3,"pid":3,"status":"running","exit_code":null,)"
               R"("signal":null,"oom_killed":false,"stdin_writable":false,)"
               R"("command":"/bin/qm-image-builder.sh","args":[],)"
               R"("started_at":"2026-01-01T00:00:00Z","ended_at":null,"managed":null}]}},)"
               R"({"status":500,"body":"boom"},{"json":{"processes":[]}}]})");
  // Calls the search directly, without a build wait, to see its own result and not the wait's
  // handling of it.
  auto sandbox = sandbox_api_client_for_api_url(access_);
  ASSERT_TRUE(sandbox.has_value());
  auto proxy = resolve_sandbox_proxy_url(*sandbox, "sb-b1", fake_.base_url(), std::nullopt);
  ASSERT_TRUE(proxy.has_value());
  auto found = rt::block_on(find_builder_process(*proxy));
  ASSERT_TRUE(found.has_value());
  ASSERT_FALSE(found->has_value());
  // The failure was the third listing and the later ones succeeded with nothing in them, yet its
  // error is still the one named. The running qm-image-builder.sh doesn't count, since the name
  // must match whole.
  EXPECT_EQ(found->error().text(),
            "qm-image-builder process was not found after process-list errors: Server error: 500 "
            "Internal Server Error - boom");
  auto listed = json::parse(fake_.requests_json(0));
  ASSERT_TRUE(listed.has_value());
  // The script has four answers and the last one repeats for listings five to ten. The sandbox URL
  // was passed in above, so no record lookup adds to the count.
  EXPECT_EQ(listed->as_array().size(), 10u);
}

}  // namespace
