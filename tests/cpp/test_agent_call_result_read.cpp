/*
 * Runs the task that replaces a blob reference in a call result with the downloaded bytes, using a
 * fake HTTP platform and a local file as sources. The read helper starts the task, takes its
 * single report from the inbox queue and returns it; the tests then look at the payload or at the
 * error text. A failed download also arrives as a report, with a string in place of the result.
 * The fake's request log shows afterwards which cases touched the network.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "agent_harness.h"
#include "fake_platform.h"
#include "foundation/codec/base64.h"
#include "foundation/json/json.h"

using namespace cloud::agent;
using namespace cloud::test_support;
namespace json = cloud::json;

namespace {

// SHA-256 digests of the text hello and of empty input. They are in lower case because digests are
// compared as text, as the upper-case row below relies on.
constexpr char kHelloSha[] = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
constexpr char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The default inline output differs from the encoded download, so a row that expects the
// downloaded text also proves that the old output was replaced.
AgentFunctionCallResult blob_result(std::optional<AgentReadPlan> read, BlobReference blob,
                                    std::string inline_output = "c3RhbGU=") {
  return AgentFunctionCallResult{"w1", "a1", 7,
                                 LiveCallSucceeded{std::move(inline_output), std::move(blob), std::move(read), "bQ==",
                                                   "text/plain"}};
}

// The task's one report.
inbox::FunctionCallResultReady read(AgentFunctionCallResult result) {
  auto [tx, rx] = make_queue<AgentRuntimeInput>(4);
  ObjectTransferClient transfer{cloud::http::Client{}, std::chrono::seconds(20)};
  // The sender is moved into the task, so none is left once the task has ended. The second receive
  // below can then report a closed queue instead of waiting for more.
  run_task(read_blob_function_call_result(std::move(result), "a1", "w1", transfer, std::move(tx)));
  auto m = run_task(rx.receive());
  EXPECT_TRUE(m);
  // Throws if the inbox holds some other kind of message, which fails the test at this point.
  auto out = std::get<inbox::FunctionCallResultReady>(std::move(*m));
  EXPECT_EQ(out.attempt_id, "a1");
  EXPECT_EQ(out.watcher_id, "w1");
  EXPECT_EQ(run_task(rx.receive()), std::nullopt);  // exactly one
  return out;
}

// The result is either text, meaning failure, or a finished call result. The fixed word returned
// for the latter makes a row that wrongly succeeded show up as a readable mismatch.
std::string error_of(const inbox::FunctionCallResultReady& r) {
  const auto* text = std::get_if<std::string>(&r.result);
  return text ? *text : "materialized";
}

}  // namespace

TEST(CallResultRead, ResultsWithoutABlobPassUnchangedAndUntouched) {
  cloud::testing::FakePlatform fake;
  // The first result has a read plan but no blob, so it is the blob and not the plan that decides
  // whether a download takes place.
  const std::vector<AgentFunctionCallResult> results = {
      {"w1", "a1", 7, LiveCallSucceeded{"aGk=", std::nullopt, AgentReadPlan{fake.base_url() + "/x", "GET", {}, 0}, "", "t"}},
      {"w1", "a1", 7, LiveCallFailed{FunctionFailureReason::FunctionError}},
      {"w1", "a1", 7, LiveCallTimedOut{}},
  };
  for (const auto& r : results) {
    auto got = read(r);
    ASSERT_TRUE(std::holds_alternative<AgentFunctionCallResult>(got.result));
    EXPECT_EQ(std::get<AgentFunctionCallResult>(got.result), r);
  }
  // An empty log proves that the plan in the first result was not followed, although it points at
  // the running fake.
  EXPECT_EQ(json::parse(fake.requests_json())->as_array().size(), 0u);
}

TEST(CallResultRead, BlobsAreDownloadedCheckedAndPutInline) {
  cloud::testing::FakePlatform fake;
  // The bodies are chosen to fail at different checks against the reference to hello: "hell" has 4
  // bytes instead of 5 and stops at the size, while "jello" has the right size and gets as far as
  // the digest.
  fake.script(R"({"method":"GET","path":"/hello","responses":[{"status":200,"body":"hello"}]})");
  fake.script(R"({"method":"GET","path":"/short","responses":[{"status":200,"body":"hell"}]})");
  fake.script(R"({"method":"GET","path":"/other","responses":[{"status":200,"body":"jello"}]})");
  fake.script(R"({"method":"GET","path":"/empty","responses":[{"status":200}]})");
  const std::string base = fake.base_url();
  // Named per process: runs at the same time would truncate one another's file.
  const std::string name = "call result " + std::to_string(::getpid());
  // The same file name with its spaces written as %20, so the local rows succeed only if the URL
  // path is decoded. For process 42 the file is "call result 42" and the URL ends in
  // "call%20result%2042".
  const std::string local = ::testing::TempDir() + "call%20result%20" + std::to_string(::getpid());
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before a row reads it.
  std::ofstream(::testing::TempDir() + name, std::ios::binary) << "hello";
  const BlobReference hello{"blob://h", 5, kHelloSha};
  // Gives each plan a header that can be looked up in the request log. The expiry of 0 does not
  // keep the download rows from succeeding.
  const auto plan = [](std::string url, std::string method = "GET") {
    return AgentReadPlan{std::move(url), std::move(method), {{"X-Sig", "s1"}}, 0};
  };
  struct Case {
    std::string name;
    std::optional<AgentReadPlan> read;
    BlobReference blob;
    std::string want;  // the inline base64, or the report's error text
  };
  const std::string prefix = "download function-call result: ";
  const std::vector<Case> cases = {
      {"object store", plan(base + "/hello"), hello, "aGVsbG8="},
      {"empty blob", plan(base + "/empty"), BlobReference{"blob://e", 0, kEmptySha}, ""},
      {"local file", plan("file://localhost" + local), hello, "aGVsbG8="},
      {"local file, no host", plan("file://" + local), hello, "aGVsbG8="},
      {"no read capability", std::nullopt, hello, prefix + "blob function-call result has no read capability"},
      {"method is not GET", plan(base + "/hello", "PUT"), hello,
       prefix + "Function Service returned unsupported blob read method PUT"},
      {"a byte short", plan(base + "/short"), hello, prefix + "downloaded blob size does not match durable reference"},
      {"other digest", plan(base + "/other"), hello, prefix + "downloaded blob digest does not match durable reference"},
      {"upper-case digest never matches", plan(base + "/hello"),
       BlobReference{"blob://h", 5, "2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824"},
       prefix + "downloaded blob digest does not match durable reference"},
      {"local file on another host", plan("file://server/tmp/x"), hello,
       prefix + "local function input URL is not a file path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read(blob_result(c.read, c.blob));
    // On success the blob reference stays next to the new inline output, but the read plan is
    // gone. Metadata and fence token must come through untouched.
    if (auto* r = std::get_if<AgentFunctionCallResult>(&got.result)) {
      const auto& s = std::get<LiveCallSucceeded>(r->payload);
      EXPECT_EQ(s.output_base64, c.want);
      EXPECT_FALSE(s.read);
      EXPECT_EQ(s.blob, c.blob);
      EXPECT_EQ(s.metadata_base64, "bQ==");
      EXPECT_EQ(r->fence_token, 7u);
    } else {
      EXPECT_EQ(error_of(got), c.want);
    }
  }
  std::remove((::testing::TempDir() + name).c_str());
  // The plan's headers went with the one GET per object-store read; PUT sent nothing.
  const auto requests = json::parse(fake.requests_json())->as_array();
  // Five of the ten rows reach the fake: the two for /hello and one each for /empty, /short and
  // /other. The two readable local files, the missing plan, the PUT and the file on another host
  // send nothing.
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.find("method")->as_string(), "GET");
    // Header order is not fixed, so the whole list of name and value pairs is searched.
    bool signed_ = false;
    for (const auto& h : r.find("headers")->as_array())
      if (h.as_array()[0].as_string() == "X-Sig" && h.as_array()[1].as_string() == "s1") signed_ = true;
    EXPECT_TRUE(signed_);
  }
}

TEST(CallResultRead, AClosedInboxDropsTheReport) {
  auto [tx, rx] = make_queue<AgentRuntimeInput>(4);
  // Closes the receiving end before the task runs, so its report has nowhere to go.
  rx.reset();
  ObjectTransferClient transfer{cloud::http::Client{}, std::chrono::seconds(20)};
  AgentFunctionCallResult r{"w1", "a1", 7, LiveCallTimedOut{}};
  // The task must still run to its end with a value when the send cannot be delivered. A timed-out
  // result has no blob, so no download is involved.
  EXPECT_TRUE(cloud::rt::block_on(read_blob_function_call_result(r, "a1", "w1", transfer, std::move(tx))).has_value());
}
