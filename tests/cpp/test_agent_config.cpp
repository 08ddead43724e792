/*
 * Pins what check_function_agent_config answers for good and bad configurations, and what the
 * helpers for the resolve URL and for millisecond durations return. Each table test starts from
 * valid_config, which passes, changes it for one row, and compares the text from check_text, where
 * an empty string means accepted. Rows that break two rules at once fix the order of the checks:
 * service URL first, then identity, then the non-zero bounds.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "agent/agent_config.h"

using namespace cloud::agent;
namespace url = cloud::url;
using std::chrono::milliseconds;

namespace {

// The service URL is held twice, parsed and as written, so a test that changes one has to change
// the other too. The text must be parseable, because the parse result is dereferenced without a
// check.
FunctionAgentConfig valid_config(std::string service = "https://fs.example:8443/") {
  FunctionAgentConfig c;
  c.function_service_url = *url::Url::parse(service);
  // Moved only after the line above has parsed it; in the other order the parser would get a
  // moved-from string.
  c.function_service_url_text = std::move(service);
  c.registration_token.assign("token");
  c.agent_id = "agent-1";
  c.incarnation = "inc-1";
  c.heartbeat_interval = milliseconds(1000);
  c.request_timeout = milliseconds(10000);
  c.io_transfer_timeout = milliseconds(3600000);
  c.registration_retry = milliseconds(500);
  c.shutdown_timeout = milliseconds(10000);
  c.registration_attempts = 120;
  // 256 lies below the outbox size of 4096, which the batch rule needs; the batch rows below move
  // this value up to that limit.
  c.max_events_per_heartbeat = 256;
  c.max_outbox_events = 4096;
  return c;
}

// Turns the result into one string, so that a table row can hold "" for success and the full
// message for a refusal.
std::string check_text(const FunctionAgentConfig& c) {
  auto r = check_function_agent_config(c);
  return r ? "" : r.error().text();
}

constexpr char kOrigin[] = "function-service URL must be an absolute HTTP origin";
constexpr char kPath[] = "function-service URL must not contain a path, query, or fragment";

}  // namespace

TEST(FunctionAgentConfig, FunctionServiceUrlMustBeAnOrigin) {
  struct Case {
    const char* url;
    const char* error;
  };
  // User info, a port and a missing final slash are all accepted. A bare "?" or "#" is refused
  // although nothing follows it, so it is the presence of a query or fragment that counts, not its
  // content.
  const Case cases[] = {
      {"https://fs.example:8443/", ""},
      {"http://user:pw@fs.example", ""},
      {"http://127.0.0.1:9", ""},
      {"ftp://fs.example/", kOrigin},
      {"https:fs.example", kOrigin},  // the parser adds the slashes; the text has none
      {"mailto:x@fs.example", kOrigin},
      {"https://fs.example/v1", kPath},
      {"https://fs.example/?", kPath},
      {"https://fs.example/#", kPath},
      {"https://fs.example/?a=1", kPath},
  };
  for (const auto& c : cases) EXPECT_EQ(check_text(valid_config(c.url)), c.error) << c.url;
}

TEST(FunctionAgentConfig, BoundsAndIdentityAreCheckedInOrder) {
  using Edit = void (*)(FunctionAgentConfig&);
  struct Case {
    const char* name;
    Edit edit;
    const char* error;
  };
  constexpr char kEmpty[] = "agent identity and registration token must not be empty";
  constexpr char kZero[] = "function-agent intervals and work bounds must be non-zero";
  constexpr char kBatch[] = "function-agent outbox must exceed one heartbeat event batch";
  // The batch must be strictly smaller than the outbox: 4096 against 4096 is refused, 4095 passes.
  // The last row sets the outbox to the largest 64-bit value, where a check that added one to it
  // would wrap to 0 and refuse a valid setting.
  const Case cases[] = {
      {"empty token", [](FunctionAgentConfig& c) { c.registration_token = {}; }, kEmpty},
      {"empty agent id", [](FunctionAgentConfig& c) { c.agent_id.clear(); }, kEmpty},
      {"empty incarnation", [](FunctionAgentConfig& c) { c.incarnation.clear(); }, kEmpty},
      {"url before identity",
       [](FunctionAgentConfig& c) {
         // Identity is broken along with the URL, so getting the path error shows that the URL is
         // looked at first.
         c.registration_token = {};
         c.function_service_url = *url::Url::parse("https://x/p");
         c.function_service_url_text = "https://x/p";
       },
       kPath},
      {"zero heartbeat", [](FunctionAgentConfig& c) { c.heartbeat_interval = {}; }, kZero},
      {"zero request timeout", [](FunctionAgentConfig& c) { c.request_timeout = {}; }, kZero},
      {"zero transfer timeout", [](FunctionAgentConfig& c) { c.io_transfer_timeout = {}; }, kZero},
      {"zero retry", [](FunctionAgentConfig& c) { c.registration_retry = {}; }, kZero},
      {"zero shutdown", [](FunctionAgentConfig& c) { c.shutdown_timeout = {}; }, kZero},
      {"zero attempts", [](FunctionAgentConfig& c) { c.registration_attempts = 0; }, kZero},
      {"zero batch", [](FunctionAgentConfig& c) { c.max_events_per_heartbeat = 0; }, kZero},
      {"zero outbox", [](FunctionAgentConfig& c) { c.max_outbox_events = 0; }, kZero},
      {"identity before bounds",
       [](FunctionAgentConfig& c) {
         // Two faults again: the identity error must win over the zero outbox.
         c.agent_id.clear();
         c.max_outbox_events = 0;
       },
       kEmpty},
      {"batch equals outbox", [](FunctionAgentConfig& c) { c.max_events_per_heartbeat = 4096; }, kBatch},
      {"batch one below outbox", [](FunctionAgentConfig& c) { c.max_events_per_heartbeat = 4095; }, ""},
      {"outbox near 2^64",
       [](FunctionAgentConfig& c) { c.max_outbox_events = std::numeric_limits<std::uint64_t>::max(); }, ""},
  };
  for (const auto& c : cases) {
    // A fresh configuration for each row, so that one row's edit can't leak into the next.
    auto config = valid_config();
    c.edit(config);
    EXPECT_EQ(check_text(config), c.error) << c.name;
  }
}

TEST(FunctionAgentConfig, SecretServiceNeedsHttpsAndATimeout) {
  constexpr char kHttps[] = "Secret Service workload resolution requires HTTPS and a bounded timeout";
  struct Case {
    const char* url;
    std::uint64_t timeout_ms;
    const char* error;
  };
  // Either fault alone is enough: plain http with a good time-out is refused, and so is https with
  // a time-out of 0. Unlike the function-service URL, this one may carry a base path.
  const Case cases[] = {
      {"https://secrets.example/base/", 10000, ""},
      {"HTTPS://secrets.example/", 10000, ""},  // the parsed text is lower-case
      {"http://secrets.example/", 10000, kHttps},
      {"https://secrets.example/", 0, kHttps},
  };
  for (const auto& c : cases) {
    auto config = valid_config();
    config.secret_service = SecretServiceSetting{*url::Url::parse(c.url), duration_from_ms(c.timeout_ms)};
    EXPECT_EQ(check_text(config), c.error) << c.url;
  }
  // Without a Secret Service the credential time-out is not looked at.
  EXPECT_EQ(check_text(valid_config()), "");
}

TEST(FunctionAgentConfig, ResolveUrlReplacesTheLastSegmentUnlessItEndsInASlash) {
  // Joining works as for a relative link: "b" counts as the last segment and is replaced, and the
  // query and fragment go with it. A base path that should be kept whole therefore has to end in a
  // slash, as in the second case.
  EXPECT_EQ(*secret_service_resolve_url(*url::Url::parse("https://s.example/a/b?q#f")),
            "https://s.example/a/workload/v1/resolve");
  EXPECT_EQ(*secret_service_resolve_url(*url::Url::parse("https://s.example/a/b/")),
            "https://s.example/a/b/workload/v1/resolve");
}

TEST(FunctionAgentConfig, MillisecondsBecomeExactDurations) {
  EXPECT_EQ(duration_from_ms(0).count(), 0);
  EXPECT_EQ(duration_from_ms(1).count(), 1000000);
  EXPECT_EQ(duration_from_ms(1234).count(), 1234000000);
  // The count is in nanoseconds in a signed 64-bit value, which ends at 9223372036854775807. This
  // input times 1000000 still fits; one millisecond more would give 9223372036855000000, which
  // doesn't.
  EXPECT_EQ(duration_from_ms(9223372036854).count(), 9223372036854000000);
  // Past what the clock holds: the longest duration, never a wrapped one.
  EXPECT_EQ(duration_from_ms(9223372036855), std::chrono::nanoseconds::max());
  EXPECT_EQ(duration_from_ms(std::numeric_limits<std::uint64_t>::max()), std::chrono::nanoseconds::max());
}
