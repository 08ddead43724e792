// The Image Service road's rules that have no wire of their own: the base
// URL, registered-image references, acceptance texts, builder resources, the
// request body's key order, the builder-process match, follower targets and
// the bounded relay with its drop report.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/json/json.h"
#include "images/image_service/image_service_builds.h"

namespace {

using namespace cloud::sdk;
namespace json = cloud::json;

// Sorted objects print their keys in name order, so the exact strings compared below don't depend
// on how a literal was written. Bad JSON is recorded as a failure, and the null value handed back
// lets the calling test run on.
json::Value parse(const std::string& text) {
  auto v = json::parse(text, json::ObjectOrder::Sorted);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Keeps events in a plain vector without a lock, which is enough because the tests here drain the
// relay on their own thread.
class Recorder final : public BuildEventReceiver {
 public:
  void deliver(BuildEvent event) override { events.push_back(std::move(event)); }
  std::vector<BuildEvent> events;
};

TEST(ImageServiceBuilds, BaseUrl) {
  struct Case {
    std::optional<std::string> variable;
    std::string api_url;
    std::string expected;
  };
  // A usable variable is trimmed of blanks and trailing slashes and then stands as it is, without
  // "/images/v4". The other rows fall back to the API URL plus that suffix: "/" and "   " have
  // nothing left after trimming, and "\xff" is not valid UTF-8.
  const std::vector<Case> cases = {
      {std::nullopt, "https://api.example//", "https://api.example/images/v4"},
      {std::string("  https://img.example//  "), "https://api.example", "https://img.example"},
      {std::string("/"), "https://api.example/", "https://api.example/images/v4"},
      {std::string("   "), "http://127.0.0.1:9", "http://127.0.0.1:9/images/v4"},
      {std::string("\xff"), "https://api.example", "https://api.example/images/v4"},
  };
  for (const Case& c : cases) {
    // The environment belongs to the whole process, so a row without a variable must remove what
    // the row before it set, and the last unset keeps the value from later tests.
    if (c.variable) ::setenv("QUILLMARSH_IMAGE_SERVICE_URL", c.variable->c_str(), 1);
    else ::unsetenv("QUILLMARSH_IMAGE_SERVICE_URL");
    EXPECT_EQ(image_service_base_url(c.api_url), c.expected) << c.variable.value_or("<unset>");
  }
  ::unsetenv("QUILLMARSH_IMAGE_SERVICE_URL");
}

TEST(ImageServiceBuilds, RegisteredImageReferences) {
  const std::string hex(64, 'a');
  // There are three outcomes to keep apart: an id, no value for a reference of some other scheme
  // (cas-v2: included), and an error for a cas-v1: reference whose rest is malformed.
  EXPECT_EQ(parse_cas_image_id("cas-v1:" + hex).value(), std::optional<std::string>(hex));
  EXPECT_EQ(parse_cas_image_id("python:3.12").value(), std::nullopt);
  EXPECT_EQ(parse_cas_image_id("cas-v2:" + hex).value(), std::nullopt);
  // These are 63 digits, then 64 characters of which one is uppercase, then 65 digits, so length
  // and case are each tested alone.
  const std::vector<std::string> malformed = {"cas-v1:" + std::string(63, 'a'),
                                              "cas-v1:A" + std::string(63, 'a'),
                                              "cas-v1:" + hex + "0"};
  for (const std::string& bad : malformed) {
    auto r = parse_cas_image_id(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(), "reference '" + bad +
                                    "' uses the reserved cas-v1: scheme but is not a "
                                    "64-lowercase-hex image id");
  }
  // "cas/" goes in after "quillmarsh/" unless the next part is already exactly cas, ended by a
  // slash, a tag or the end of the text. That is why "cascade" is rewritten and "cas:1" is not.
  // The prefix is matched by case.
  const std::vector<std::pair<std::string, std::string>> rewrites = {
      {"quillmarsh/base:1", "quillmarsh/cas/base:1"}, {"quillmarsh/cas/base", "quillmarsh/cas/base"},
      {"quillmarsh/cas:1", "quillmarsh/cas:1"},       {"quillmarsh/cas", "quillmarsh/cas"},
      {"quillmarsh/", "quillmarsh/cas/"},             {"Quillmarsh/base", "Quillmarsh/base"},
      {"quillmarsh/cascade", "quillmarsh/cas/cascade"}, {"python", "python"},
  };
  for (const auto& [in, out] : rewrites) EXPECT_EQ(cas_image_repository(in), out) << in;
}

TEST(ImageServiceBuilds, AcceptanceText) {
  // CPUs may be any number, and 2.0 prints as 2, but memory must be an integer: 4096.0 drops the
  // whole builder note, not just the memory. A build_id that is not a string, or an answer that is
  // not an object, prints "-".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"build_id":"b1","builder_resources":{"cpus":2,"memory_mb":4096}})",
       "Build b1 accepted (builder: 2 CPU, 4096 MiB)"},
      {R"({"build_id":"b1","builder_resources":{"cpus":0.5,"memory_mb":1}})",
       "Build b1 accepted (builder: 0.5 CPU, 1 MiB)"},
      {R"({"build_id":"b1","builder_resources":{"cpus":2.0,"memory_mb":8}})",
       "Build b1 accepted (builder: 2 CPU, 8 MiB)"},
      {R"({"build_id":7,"builder_resources":{"cpus":2,"memory_mb":4096}})",
       "Build - accepted (builder: 2 CPU, 4096 MiB)"},
      {R"({"build_id":"b1","builder_resources":{"cpus":2,"memory_mb":4096.0}})", "Build b1 accepted"},
      {R"({"build_id":"b1","builder_resources":{"cpus":"2","memory_mb":1}})", "Build b1 accepted"},
      {R"([1])", "Build - accepted"},
  };
  for (const auto& [answer, text] : cases) EXPECT_EQ(describe_accepted_build(parse(answer)), text);
  // Describing a build tolerates a missing id, but reading the id for use does not: a number is
  // refused just like an absent one.
  EXPECT_EQ(image_service_build_id(parse(R"({"build_id":3})")).error().text(),
            "Image Service build response carries no build_id");
}

TEST(ImageServiceBuilds, BuilderResourcesAndBodyOrder) {
  SandboxImageBuildOptions o;
  EXPECT_EQ(validate_builder_resources(o).value(), std::nullopt);
  // Only CPUs that are not finite are refused, so -1.5 passes through unchanged, as does a memory
  // of 0.
  o.cpus = -1.5;
  o.memory_mb = 0;
  auto r = validate_builder_resources(o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(json::to_string(**r), R"({"cpus":-1.5,"memory_mb":0})");
  o.memory_mb = -1;
  EXPECT_EQ(validate_builder_resources(o).error().text(), "builder memory must not be negative");
  // memory_mb is still -1 here, so getting the CPU message shows that CPUs are checked before
  // memory.
  o.cpus = std::nan("");
  EXPECT_EQ(validate_builder_resources(o).error().text(), "builder CPUs must be a finite number");

  json::Object body(json::ObjectOrder::Sorted);
  body.insert("name", json::Value("n"));
  body.insert("kind", json::Value("import"));
  body.insert("image_ref", json::Value("r"));
  // A disk_mb already in the body gives way to the argument: the string "replaced" becomes the
  // number 5.
  body.insert("disk_mb", json::Value("replaced"));
  auto full = build_image_service_request_body(json::Value(std::move(body)), true, 5,
                                               parse(R"({"cpus":1.0})"), std::string("{}"));
  EXPECT_EQ(json::to_string(full),
            R"({"builder_resources":{"cpus":1.0},"disk_mb":5,"image_ref":"r","image_scope":"global",)"
            R"("kind":"import","name":"n","registry_credentials_json":"{}"})");
  // With the flag false and both optionals empty, disk_mb is the one key added; the others are
  // left out rather than sent as null.
  json::Object bare(json::ObjectOrder::Sorted);
  EXPECT_EQ(json::to_string(build_image_service_request_body(json::Value(std::move(bare)), false,
                                                             1, std::nullopt, std::nullopt)),
            R"({"disk_mb":1})");
}

TEST(ImageServiceBuilds, BuilderProcessCommand) {
  // The last path component decides. Repeated slashes, a trailing slash and a trailing "/." don't
  // count, while a path ending in ".." has no name to match.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"qm-image-builder", true},          {"/usr/local/bin/qm-image-builder", true},
      {"/usr//bin/qm-image-builder/", true}, {"/bin/qm-image-builder/.", true},
      {"/bin/qm-image-builder2", false},   {"/bin/qm-image-builder/..", false},
      {"/bin/sh", false},                  {"", false},
  };
  for (const auto& [command, expected] : cases)
    EXPECT_EQ(is_image_builder_command(command), expected) << command;
}

TEST(ImageServiceBuilds, FollowerTargets) {
  BuilderLogTargets followed;
  struct Case {
    std::string answer;
    std::optional<std::string> target;
  };
  // The rows share `followed`, so their order matters. Attempt 1 with s1 is returned once and then
  // suppressed; a new sandbox or a new attempt makes a new target. The status must be exactly
  // "running" and the attempt a non-negative integer, so "3", -3 and 3.0 give none.
  const std::vector<Case> cases = {
      {R"({"status":"queued","attempt_no":1,"builder_sandbox_id":"s1"})", std::nullopt},
      {R"({"status":"running","attempt_no":1,"builder_sandbox_id":"s1"})", "s1"},
      {R"({"status":"running","attempt_no":1,"builder_sandbox_id":"s1"})", std::nullopt},
      {R"({"status":"running","attempt_no":1,"builder_sandbox_id":"s2"})", "s2"},
      {R"({"status":"running","attempt_no":2,"builder_sandbox_id":"s1"})", "s1"},
      {R"({"status":"running","attempt_no":"3","builder_sandbox_id":"s1"})", std::nullopt},
      {R"({"status":"running","attempt_no":-3,"builder_sandbox_id":"s1"})", std::nullopt},
      {R"({"status":"running","attempt_no":3.0,"builder_sandbox_id":"s1"})", std::nullopt},
      {R"({"status":"Running","attempt_no":3,"builder_sandbox_id":"s1"})", std::nullopt},
      {R"({"status":"running","attempt_no":3})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(next_builder_log_target(parse(c.answer), followed), c.target) << c.answer;
  // The three are attempt 1 with s1, attempt 1 with s2 and attempt 2 with s1; refused answers
  // leave nothing behind.
  EXPECT_EQ(followed.size(), 3u);
}

TEST(ImageServiceBuilds, RelayDropsWhatDoesNotFitAndReportsItOnce) {
  auto recorder = std::make_shared<Recorder>();
  BuildProgressSink sink = recorder;
  BuilderLogRelay relay;
  auto writer = relay.writer();
  // Nothing drains during the loop, so the relay fills at 256 events and the newest are lost: 0 to
  // 255 stay, 256 to 299 are dropped, which makes 44.
  for (int i = 0; i < 300; ++i) writer.offer(BuildEvent::build_log("stdout", std::to_string(i)));
  // The writer is still alive, so draining must take what is queued and return instead of waiting
  // for the writer to go away.
  drain_builder_log_relay(relay, sink);
  ASSERT_EQ(recorder->events.size(), 257u);
  EXPECT_EQ(recorder->events[0], BuildEvent::build_log("stdout", "0"));
  EXPECT_EQ(recorder->events[255], BuildEvent::build_log("stdout", "255"));
  EXPECT_EQ(recorder->events[256], BuildEvent::warning("Dropped 44 builder log events because the "
                                                       "CLI could not keep up."));
  drain_builder_log_relay(relay, sink);
  EXPECT_EQ(recorder->events.size(), 257u);  // the count was exchanged for 0
}

TEST(ImageServiceBuilds, RelayGoneDiscardsUncounted) {
  std::optional<BuilderLogRelay::Writer> writer;
  {
    // The relay ends with this block while its writer lives on, as happens when a follower
    // outlasts the reader.
    BuilderLogRelay relay(1);
    writer.emplace(relay.writer());
  }
  writer->offer(BuildEvent::status("late"));  // must not crash or block
  // An awaited send could wait forever for room that no reader will make; with the relay gone it
  // must finish at once and report success.
  auto sent = cloud::rt::block_on(writer->send(BuildEvent::warning("late")));
  EXPECT_TRUE(sent.has_value());
}

}  // namespace
