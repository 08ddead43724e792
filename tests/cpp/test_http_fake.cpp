// The engine against the shared fake platform: what the fake records of
// redirects and cancelled transfers.
#include "fake_platform.h"
#include "test_http_support.h"
#include "foundation/http/http_client.h"
#include "foundation/runtime/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

using namespace cloud;
using namespace std::chrono_literals;
using cloud::testing::eventually;

namespace {
// Matches may overlap, because each search resumes one character past the last hit: "aa" in "aaa"
// counts 2.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}
}  // namespace

TEST(HttpOnFake, RedirectToAnotherHostDropsAuthorization) {
  auto fake = cloud::testing::FakePlatform::on_two_hosts();
  // The Location is an absolute URL on the second address, so following it changes host.
  fake.script(R"({"method":"GET","path":"/hop","responses":[{"status":307,"headers":[["Location",")" +
              fake.base_url("127.0.0.2") + R"(/land"]]}]})");
  fake.script(R"({"method":"GET","path":"/land","responses":[{"status":200,"body":"landed"}]})");
  http::Client client;
  http::Request req("GET", fake.base_url() + "/hop", {{"Authorization", "Bearer tok"}, {"X-Other", "kept"}});
  auto r = rt::block_on(client.send(std::move(req)));
  // The outer result is the runtime's and the inner one is the HTTP exchange's; both must hold
  // before `**r` is read.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((**r).body, "landed");
  const std::string recorded = fake.requests_json();
  EXPECT_EQ(count(recorded, "Bearer tok"), 1u) << recorded;  // the first hop only
  // Two hits show that the second request's headers were recorded too, so the single token above
  // means it was dropped there.
  EXPECT_EQ(count(recorded, "kept"), 2u) << recorded;
  EXPECT_EQ(count(recorded, "\"local_host\":\"127.0.0.2\""), 1u) << recorded;
}

TEST(HttpOnFake, CancelledTransferClosesItsConnection) {
  cloud::testing::FakePlatform fake;
  fake.script(R"({"method":"GET","path":"/held","responses":[{"chunks":[{"data":"part"}],"hold":true}]})");
  http::Client client;
  rt::CancelHandle cancel;
  // The transfer is cancelled and its end awaited on every path out of this
  // frame, so the callback never finds the promise gone.
  auto cancelled = std::make_shared<std::promise<bool>>();
  auto ended = cancelled->get_future();
  rt::spawn(
      client.send(http::Request("GET", fake.base_url() + "/held")),
      [cancelled](std::expected<std::expected<http::Response, http::Error>, rt::TaskError> r) {
        // Cancellation may surface as the task's error or as the HTTP client's own; either gives
        // true, while a response or another failure gives false.
        cancelled->set_value((!r && r.error().kind == rt::TaskError::Kind::Cancelled) ||
                             (r && !*r && (*r).error().kind == http::Error::Kind::Cancelled));
      },
      cancel);
  // Cancelling before the request is recorded could leave no connection whose closing can be
  // checked.
  const bool held = eventually([&] { return count(fake.requests_json(), "/held") == 1; });
  // An ASSERT here would return before the cancel and the wait below.
  EXPECT_TRUE(held) << fake.requests_json();
  if (held) {
    EXPECT_EQ(count(fake.connections_json(), "\"closed_by\":null"), 1u) << fake.connections_json();
  }
  cancel.cancel();
  // Blocks until the callback has set its value.
  EXPECT_TRUE(ended.get());
  if (!held) return;
  // Polled, since the fake may note the close after the callback has run.
  EXPECT_TRUE(eventually([&] { return count(fake.connections_json(), "\"closed_by\":\"client\"") == 1; }))
      << fake.connections_json();
}
