// The agent's bearer tokens (the workload grant's, sent to the Secret
// Service, and the registration token, sent to the Function Service) leave
// no "Bearer <token>" behind once the exchange is over and its client gone:
// this process's writable private memory is read through /proc/self/mem.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "agent/function_service.h"
#include "agent/prepare_assignment.h"
#include "fake_platform.h"
#include "foundation/codec/base64.h"
#include "foundation/codec/hex.h"
#include "foundation/crypto/random.h"
#include "foundation/runtime/runtime.h"
#include "memory_scan.h"

using namespace cloud::agent;
namespace rt = cloud::rt;
using cloud::text::SecretText;
using namespace std::chrono_literals;

namespace {

std::string fresh_token(std::size_t length) {
  unsigned char raw[32];
  cloud::crypto::random_bytes(raw);
  return cloud::codec::hex_encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw)).substr(0, length);
}

// The exchange on the calling thread's own lane, or on the runtime's.
template <class T>
T run(rt::awaitable<T> task, bool on_runtime) {
  if (!on_runtime) return *rt::block_on(std::move(task));
  std::promise<T> done;
  rt::spawn(std::move(task), [&done](std::expected<T, rt::TaskError> r) { done.set_value(std::move(*r)); });
  return done.get_future().get();
}

void resolve_secrets(cloud::testing::FakePlatform& fake, std::string_view token, bool on_runtime) {
  constexpr char kGrant[] = "11111111-2222-4333-8444-555555555555";
  constexpr char kVersion[] = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string answer = std::string(R"({"grant_id":")") + kGrant + R"(","values":[{"secret_id":"s1","version_id":")" +
                             kVersion + R"(","purpose":"env","target":"API_KEY","value":"k1"}]})";
  fake.script(R"({"method":"POST","path":"/workload/v1/resolve","responses":[{"status":200,)"
              R"("headers":[["Cache-Control","no-store"]],"body_b64":")" +
              cloud::codec::base64_encode(answer) + "\"}]}");
  auto identity = *WorkloadIdentity::create();
  AgentAssignment a;
  a.attempt_id = "att-1";
  a.secret_references = {{"s1", "API_KEY", ActiveVersion{}}};
  a.credential_transport_identity = identity->credential_transport_identity();
  a.credential_grant = AgentCredentialGrant{*cloud::codec::parse_uuid(kGrant), SecretText(token), 0};
  SecretServiceClient client{fake.base_url() + "/workload/v1/resolve", 10s, cloud::http::Client{}, identity};
  const auto r = run(resolve_credentials(client, a), on_runtime);
  EXPECT_TRUE(r.has_value());
}

void register_agent(cloud::testing::FakePlatform& fake, std::string_view token, bool on_runtime) {
  fake.script(R"({"method":"POST","path":"/internal/v1/agents/a/register","responses":[{"status":200,"body":"{}"}]})");
  FunctionServiceClient client{*cloud::url::Url::parse(fake.base_url()), SecretText(token), cloud::http::Client{}, 10s};
  const auto r = run(post_to_function_service(client, agent_path("a", "register"), std::string("{}")), on_runtime);
  EXPECT_TRUE(r.has_value());
}

TEST(AgentCredentialMemory, NoBearerCopyOutlivesTheExchangeAndItsClient) {
  struct Flow {
    const char* name;
    void (*exchange)(cloud::testing::FakePlatform&, std::string_view, bool);
  };
  const Flow flows[] = {{"secret resolution", &resolve_secrets}, {"function service", &register_agent}};
  cloud::testing::FakePlatform fake;
  for (const Flow& flow : flows) {
    for (bool on_runtime : {false, true}) {
      // A short value sits inside its string object, a long one in a block of its own.
      for (std::size_t length : {4, 40}) {
        SCOPED_TRACE(std::string(flow.name) + (on_runtime ? ", on the runtime" : ", blocking") + ", token of " +
                     std::to_string(length));
        fake.reset();
        const std::string token = fresh_token(length);
        for (int i = 0; i < 3; ++i) flow.exchange(fake, token, on_runtime);
        EXPECT_EQ(cloud::test_support::copies_in_memory("Bearer ", token), std::vector<std::string>{});
        // Read back only now: the fake's record carries the header.
        const std::string recorded = fake.requests_json();
        const std::string header = R"(["Authorization","Bearer )" + token + R"("])";
        std::size_t sent = 0;
        for (auto at = recorded.find(header); at != std::string::npos; at = recorded.find(header, at + 1)) ++sent;
        EXPECT_EQ(sent, 3u);
      }
    }
  }
}

}  // namespace
