// Secret resolution against a Secret Service over HTTPS that verifies the
// request's signature itself. Runs where the test root is linked in
// (test_tls_root); elsewhere the HTTPS peer cannot be trusted and the
// test says so.
#include "test_paths.h"
#include <gtest/gtest.h>

#include <string>

#include "credentials/secret_resolution.h"
#include "foundation/runtime/runtime.h"
#include "test_http_support.h"
#include "tls_cases.h"
#include "tls_test_root.h"

using namespace cloud::agent;
using namespace std::chrono_literals;

namespace {

constexpr char kGrant[] = "11111111-2222-4333-8444-555555555555";
constexpr char kVersion[] = "aaaaaaaa-0000-4000-8000-000000000001";

// One secret to resolve, under the grant kGrant.
template <class Identity>
AgentAssignment assignment(const Identity& identity, const char* attempt) {
  AgentAssignment a;
  a.attempt_id = attempt;
  a.secret_references = {{"s1", "API_KEY", ActiveVersion{}}};
  a.credential_transport_identity = identity->credential_transport_identity();
  a.credential_grant = AgentCredentialGrant{*cloud::codec::parse_uuid(kGrant), cloud::text::SecretText("tok"), 0};
  return a;
}

}  // namespace

TEST(SecretServiceTls, TheServiceVerifiesTheSignedRequest) {
  if (!cloud::testing::embeds_test_root()) GTEST_SKIP() << "linked without the test root (test_tls_root runs this)";
  cloud::testing::ChildServer server(
      {CLOUD_SDK_PYTHON, std::string(CLOUD_SDK_SOURCE_DIR) + "/tests/cpp/test_secret_service_tls_server.py", kGrant, kVersion});
  auto identity = WorkloadIdentity::create();
  ASSERT_TRUE(identity);
  SecretServiceClient client{"https://127.0.0.1:" + std::to_string(server.port()) + "/workload/v1/resolve", 10s,
                             cloud::http::Client{}, *identity};
  AgentAssignment a = assignment(*identity, "att-tls");
  auto r = cloud::rt::block_on(resolve_credentials(client, a));
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().message;
  ASSERT_EQ(a.resolved_environment.size(), 1u);
  EXPECT_EQ(a.resolved_environment[0].value.view(), "k1");

  // The service answers 401 to what it does not verify (here a request on
  // another path), which the agent takes as a refused grant.
  AgentAssignment b = a;
  b.resolved_environment.clear();
  b.credential_grant = AgentCredentialGrant{*cloud::codec::parse_uuid(kGrant), cloud::text::SecretText("tok"), 0};
  SecretServiceClient wrong = client;
  wrong.resolve_url = "https://127.0.0.1:" + std::to_string(server.port()) + "/workload/v1/elsewhere";
  auto refused = cloud::rt::block_on(resolve_credentials(wrong, b));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().message, "Secret Service rejected the credential grant");
}

// Every certificate case, the protocol versions and the renegotiation, by the
// resolve step: a completed exchange is the service's 401.
TEST(SecretServiceTls, EveryCertificateCase) {
  if (!cloud::testing::embeds_test_root()) GTEST_SKIP() << "linked without the test root (test_tls_root runs this)";
  auto identity = WorkloadIdentity::create();
  ASSERT_TRUE(identity);
  cloud::testing::tls::run_cases([&](const std::string& host, int port) -> std::optional<std::string> {
    SecretServiceClient client{"https://" + host + ":" + std::to_string(port) + "/workload/v1/resolve", 10s,
                               cloud::http::Client{}, *identity};
    AgentAssignment a = assignment(*identity, "att-tls-case");
    auto r = cloud::rt::block_on(resolve_credentials(client, a));
    if (!r) return "the step did not run: " + r.error().text;
    if (*r) return "resolved against a server that resolves nothing";
    if (r->error().message == "Secret Service rejected the credential grant") return std::nullopt;
    return r->error().message;
  });
}
