/*
 * Resolves the secrets of assignments against a scripted HTTP server and checks the signed
 * request, the verdict on each kind of answer and what is left in the assignment. with_secrets()
 * builds the assignment, answer_json() and route() write the server's script, which has to be
 * loaded before the request is made, and resolve() runs the request to its end and folds the
 * result into an Outcome. Assignment and client share one identity(), because a grant bound to
 * another one is refused. The rules for single values are also checked directly, without a server,
 * and the last test runs the full preparation, where credentials come before code and inputs.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "agent/prepare_assignment.h"
#include "fake_platform.h"
#include "foundation/codec/base64.h"
#include "foundation/json/json.h"
#include "foundation/runtime/runtime.h"
#include "python_check.h"

using namespace cloud::agent;
namespace rt = cloud::rt;
namespace json = cloud::json;
using cloud::codec::parse_uuid;
using cloud::text::SecretText;
using Reason = FunctionFailureReason;
using namespace std::chrono_literals;

namespace {

constexpr char kGrant[] = "11111111-2222-4333-8444-555555555555";
// The version answered for s1, whose reference accepts whichever version is active.
constexpr char kV1[] = "aaaaaaaa-0000-4000-8000-000000000001";
// The version that the reference to s2 pins, so an answer for s2 has to carry exactly this one.
constexpr char kV2[] = "aaaaaaaa-0000-4000-8000-000000000002";

// Created once per process. with_secrets() writes its transport identity into the assignment and
// the client signs with it; a new identity on each call would make each grant look bound to
// another agent.
std::shared_ptr<const WorkloadIdentity> identity() {
  static auto id = *WorkloadIdentity::create();
  return id;
}

AgentAssignment with_secrets() {
  AgentAssignment a;
  a.attempt_id = "att-1";
  a.fence_token = 9;
  a.secret_references = {{"s1", "API_KEY", ActiveVersion{}}, {"s2", "DB_PASSWORD", PinnedVersion{*parse_uuid(kV2)}}};
  a.credential_transport_identity = identity()->credential_transport_identity();
  a.credential_grant = AgentCredentialGrant{*parse_uuid(kGrant), SecretText("bearer-tok"), 0};
  // A leftover value that tells the outcomes apart: success must replace it, while failure must
  // leave the list with just this entry.
  a.resolved_environment = {{"OLD", SecretText("x")}};
  return a;
}

// The values are pasted in as raw JSON, so a test can also pass an empty list or a malformed
// entry.
std::string answer_json(std::string values) {
  return std::string(R"({"grant_id":")") + kGrant + R"(","values":)" + values + "}";
}
const std::string kGoodValues = std::string(R"([{"secret_id":"s1","version_id":")") + kV1 +
                                R"(","purpose":"env","target":"API_KEY","value":"k1"},)" +
                                R"(["s2",")" + kV2 + R"(","env","DB_PASSWORD","p\u00e9"]])";

// An empty cache argument leaves the Cache-Control header out altogether. The body goes in base64,
// so quotes or broken JSON in it cannot upset the script, and extra is pasted in as further keys
// of the response object.
std::string route(int status, std::string cache, std::string body, std::string extra = "") {
  std::string headers = cache.empty() ? "[]" : R"([["Cache-Control",")" + cache + R"("]])";
  return R"({"method":"POST","path":"/workload/v1/resolve","responses":[{"status":)" + std::to_string(status) +
         R"(,"headers":)" + headers + R"(,"body_b64":")" + cloud::codec::base64_encode(body) + "\"" + extra + "}]}";
}

// The reason counts only when failure is not empty; on success it just keeps its default.
struct Outcome {
  std::string failure;  // "" on success
  Reason reason = Reason::InternalError;
};

// Takes the assignment by reference, because resolving changes it in place and the callers look at
// its grant and environment afterwards.
Outcome resolve(cloud::testing::FakePlatform& fake, AgentAssignment& a, std::chrono::nanoseconds timeout = 10s) {
  SecretServiceClient client{fake.base_url() + "/workload/v1/resolve", timeout, cloud::http::Client{}, identity()};
  auto r = rt::block_on(resolve_credentials(client, a));
  // There are two results, one inside the other: the outer one is empty when the task itself did
  // not finish, the inner one holds the preparation failure.
  if (!r) return {"task failed"};
  if (*r) return {};
  return {r->error().message, r->error().reason};
}

// Returns the first header whose name matches in exact case. The "<absent>" text keeps a missing
// header apart from one with an empty value.
std::string header(const json::Value& request, std::string_view name) {
  for (const auto& h : request.find("headers")->as_array())
    if (h.as_array()[0].as_string() == name) return h.as_array()[1].as_string();
  return "<absent>";
}

}  // namespace

TEST(SecretResolution, ASignedRequestFillsTheEnvironmentInReferenceOrder) {
  cloud::testing::FakePlatform fake;
  fake.script(route(200, "no-store", answer_json(kGoodValues)));
  AgentAssignment a = with_secrets();
  const Outcome out = resolve(fake, a);
  ASSERT_EQ(out.failure, "");
  // The grant is used up by the request and must not stay in the assignment.
  EXPECT_FALSE(a.credential_grant);
  // Two entries, not three: the old list is replaced rather than added to.
  ASSERT_EQ(a.resolved_environment.size(), 2u);
  EXPECT_EQ(a.resolved_environment[0].target, "API_KEY");
  EXPECT_EQ(a.resolved_environment[0].value.view(), "k1");
  EXPECT_EQ(a.resolved_environment[1].target, "DB_PASSWORD");
  EXPECT_EQ(a.resolved_environment[1].value.view(), "p\xc3\xa9");

  const auto requests = json::parse(fake.requests_json());
  ASSERT_TRUE(requests && requests->as_array().size() == 1u);
  const json::Value& req = requests->as_array()[0];
  EXPECT_EQ(req.find("method")->as_string(), "POST");
  // The body names only the attempt. The token, the key and the signature travel in the headers.
  EXPECT_EQ(cloud::codec::base64_decode(req.find("body_b64")->as_string()).value_or(""), R"({"consumer_id":"att-1"})");
  std::vector<std::string> names;
  for (const auto& h : req.find("headers")->as_array()) names.push_back(h.as_array()[0].as_string());
  const std::vector<std::string> ours = {"Authorization", "x-quillmarsh-workload-kind", "x-quillmarsh-workload-public-key",
                                         "x-quillmarsh-workload-timestamp", "x-quillmarsh-workload-signature",
                                         "Content-Type"};
  // The HTTP client may send headers of its own, so only ours are kept before comparing. The order
  // among them still counts, and a header sent twice would fail too.
  std::vector<std::string> seen;
  for (const auto& n : names)
    if (std::find(ours.begin(), ours.end(), n) != ours.end()) seen.push_back(n);
  EXPECT_EQ(seen, ours);
  EXPECT_EQ(header(req, "Authorization"), "Bearer bearer-tok");
  EXPECT_EQ(header(req, "x-quillmarsh-workload-kind"), "function-agent");
  EXPECT_EQ(header(req, "x-quillmarsh-workload-public-key"), identity()->credential_public_key());
  EXPECT_EQ(header(req, "Content-Type"), "application/json");
  // Kept as text, because the signature covers these exact characters.
  const std::string stamp = header(req, "x-quillmarsh-workload-timestamp");
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // The stamp is in milliseconds since the Unix epoch and may be at most a minute old.
  EXPECT_LE(now_ms - std::stoll(stamp), 60000);

  // Python's cryptography checks the signature over the canonical text.
  const std::string verdict = cloud::test_support::run_python(R"PY(
import base64, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
key, stamp, consumer, token, sig = sys.argv[1:]
pad = lambda s: s + '=' * (-len(s) % 4)
pub = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), base64.urlsafe_b64decode(pad(key)))
raw = base64.urlsafe_b64decode(pad(sig))
text = '\n'.join(['quillmarsh-secret-resolve-v1', 'POST', '/workload/v1/resolve', stamp, 'function-agent', consumer, token])
pub.verify(encode_dss_signature(int.from_bytes(raw[:32], 'big'), int.from_bytes(raw[32:], 'big')), text.encode(), ec.ECDSA(hashes.SHA256()))
print('verified', len(sig))
)PY",
                                                              {header(req, "x-quillmarsh-workload-public-key"), stamp, "att-1",
                                                               "bearer-tok", header(req, "x-quillmarsh-workload-signature")});
  // The verify call raises an exception on a mismatch, so the word alone proves the signature. It
  // is the raw pair of two 32-byte numbers: 64 bytes are 512 bits, which take 86 base64 characters
  // of 6 bits when the padding is left out.
  EXPECT_EQ(verdict, "verified 86\n");
}

TEST(SecretResolution, EachAnswerFaultHasItsMessageAndReason) {
  const std::string good = answer_json(kGoodValues);
  // The end of an entry for API_KEY, from behind the version id on; it completes the s1 entry in
  // the case where the two values arrive in swapped order.
  const std::string u = R"(","purpose":"env","target":"API_KEY","value":"k1"})";
  struct Case {
    std::string script, failure;
    Reason reason;
  };
  // Status 201 counts as success like 200. The statuses 408, 429 and 503, an answer that may be
  // cached and one that cannot be read make the credential unavailable; 404, a redirect and a
  // well-formed answer that does not fit the request make it rejected. Cache-Control must be
  // exactly "no-store": other capitals or a further directive fail. The strict reader also refuses
  // a trailing character and an unknown key, here inserted just behind the opening brace.
  const Case cases[] = {
      {route(201, "no-store", good), "", Reason::InternalError},
      {route(200, "no-store", "[\"" + std::string(kGrant) + "\"," + kGoodValues + "]"), "", Reason::InternalError},
      {route(404, "no-store", good), "Secret Service rejected the credential grant", Reason::CredentialRejected},
      {route(302, "no-store", good, R"(,"headers":[["Location","/elsewhere"],["Cache-Control","no-store"]])"),
       "Secret Service rejected the credential grant", Reason::CredentialRejected},
      {route(408, "no-store", good), "Secret Service credential resolution is temporarily unavailable", Reason::CredentialUnavailable},
      {route(429, "no-store", good), "Secret Service credential resolution is temporarily unavailable", Reason::CredentialUnavailable},
      {route(503, "no-store", good), "Secret Service credential resolution is temporarily unavailable", Reason::CredentialUnavailable},
      {route(200, "", good), "Secret Service credential response did not prohibit caching", Reason::CredentialUnavailable},
      {route(200, "No-Store", good), "Secret Service credential response did not prohibit caching", Reason::CredentialUnavailable},
      {route(200, "no-store, max-age=0", good), "Secret Service credential response did not prohibit caching", Reason::CredentialUnavailable},
      {route(200, "no-store", good + "x"), "Secret Service returned an invalid credential response", Reason::CredentialUnavailable},
      {route(200, "no-store", answer_json(kGoodValues).insert(1, R"("extra":1,)")),
       "Secret Service returned an invalid credential response", Reason::CredentialUnavailable},
      {route(200, "no-store", answer_json(R"([{"secret_id":"s1","version_id":"nope","purpose":"env","target":"A","value":""}])")),
       "Secret Service returned an invalid credential response", Reason::CredentialUnavailable},
      {route(200, "no-store", answer_json("[]")), "Secret Service returned a mismatched credential batch", Reason::CredentialRejected},
      {route(200, "no-store", std::string(R"({"grant_id":")") + kV1 + R"(","values":)" + kGoodValues + "}"),
       "Secret Service returned a mismatched credential batch", Reason::CredentialRejected},
      {route(200, "no-store", answer_json("[" + std::string(R"({"secret_id":"s2","version_id":")") + kV2 +
                                          R"(","purpose":"env","target":"DB_PASSWORD","value":"p"},{"secret_id":"s1","version_id":")" +
                                          kV1 + u + "]")),
       "Secret Service returned a mismatched credential reference", Reason::CredentialRejected},
  };
  cloud::testing::FakePlatform fake;
  for (const auto& c : cases) {
    // Shortened, because a script carries its whole body in base64.
    SCOPED_TRACE(c.script.substr(0, 200));
    // One server serves all cases, so it is cleared first and each answer comes from its own
    // script.
    fake.reset();
    fake.script(c.script);
    AgentAssignment a = with_secrets();
    const Outcome out = resolve(fake, a);
    EXPECT_EQ(out.failure, c.failure);
    if (!c.failure.empty()) {
      EXPECT_EQ(out.reason, c.reason);
      EXPECT_EQ(a.resolved_environment.size(), 1u);  // left as received
    }
    // Checked after success and failure alike: a grant is gone after one try, whatever the answer
    // was.
    EXPECT_FALSE(a.credential_grant);
  }
}

// Exactly the limit is read; one byte more fails, announced or chunked.
TEST(SecretResolution, TheAnswerBodyStopsAtEightMebibytes) {
  const std::string head = std::string(R"({"grant_id":")") + kGrant + R"(","values":[{"secret_id":"s1","version_id":")" + kV1 +
                           R"(","purpose":"env","target":"API_KEY","value":"k1"},{"secret_id":"s2","version_id":")" + kV2 +
                           R"(","purpose":"env","target":"DB_PASSWORD","value":")";
  const std::string tail = "\"}]}";
  // The filler takes up what head and tail leave of the limit, so the whole body comes to exactly
  // kResolveBodyLimit bytes.
  const std::string exact = head + std::string(kResolveBodyLimit - head.size() - tail.size(), 'v') + tail;
  ASSERT_EQ(exact.size(), kResolveBodyLimit);
  const std::string over = head + std::string(kResolveBodyLimit + 1 - head.size() - tail.size(), 'v') + tail;
  // Sends the body in two halves with no length announced in advance. Neither half is over the
  // limit by itself, so the reader has to add up what it has received.
  const auto chunked = [](const std::string& body) {
    return std::string(R"({"method":"POST","path":"/workload/v1/resolve","responses":[{"status":200,)"
                       R"("headers":[["Cache-Control","no-store"]],"chunks":[{"data_b64":")") +
           cloud::codec::base64_encode(body.substr(0, body.size() / 2)) + R"("},{"data_b64":")" +
           cloud::codec::base64_encode(body.substr(body.size() / 2)) + R"("}]}]})";
  };
  struct Case {
    std::string script, failure;
  };
  const Case cases[] = {
      {route(200, "no-store", exact), ""},
      {chunked(exact), ""},
      {route(200, "no-store", over), "Secret Service credential response exceeded its size limit"},
      {chunked(over), "Secret Service credential response exceeded its size limit"},
  };
  cloud::testing::FakePlatform fake;
  for (const auto& c : cases) {
    fake.reset();
    fake.script(c.script);
    AgentAssignment a = with_secrets();
    EXPECT_EQ(resolve(fake, a).failure, c.failure);
  }
}

TEST(SecretResolution, TransportFailuresAndTheDeadline) {
  cloud::testing::FakePlatform fake;
  // The server sends one byte of the body and then holds the connection open. Status and headers
  // have arrived by then, so the test shows that the time-out covers reading the body too.
  fake.script(R"({"method":"POST","path":"/workload/v1/resolve","responses":[{"status":200,)"
              R"("headers":[["Cache-Control","no-store"]],"chunks":[{"data":"{"}],"hold":true}]})");
  AgentAssignment a = with_secrets();
  const Outcome late = resolve(fake, a, 300ms);
  EXPECT_EQ(late.failure, "Secret Service credential resolution timed out");
  EXPECT_EQ(late.reason, Reason::CredentialUnavailable);

  // A time-out too long for the clock is no time-out at all.
  fake.script(route(200, "no-store", answer_json(kGoodValues)));
  AgentAssignment endless = with_secrets();
  // The largest nanosecond count is about 292 years; added to the present time it would overflow a
  // signed 64-bit clock and could give a deadline in the past.
  EXPECT_EQ(resolve(fake, endless, std::chrono::nanoseconds::max()).failure, "");

  // The connection closes before any status arrives, so there is no answer to judge and the
  // request itself is reported as failed.
  fake.script(route(200, "no-store", answer_json(kGoodValues), R"(,"close":"before_headers")"));
  AgentAssignment b = with_secrets();
  EXPECT_EQ(resolve(fake, b).failure, "Secret Service credential resolution request failed");
}

TEST(SecretResolution, ChecksBeforeAnyRequest) {
  cloud::testing::FakePlatform fake;
  struct Case {
    AgentAssignment assignment;
    std::string failure;
    Reason reason;
  };
  // With neither references nor a grant there is nothing to resolve, which is a success without a
  // request.
  AgentAssignment plain;
  AgentAssignment grant_only;
  grant_only.credential_grant = AgentCredentialGrant{*parse_uuid(kGrant), SecretText("t"), 0};
  AgentAssignment elsewhere = with_secrets();
  elsewhere.credential_transport_identity = "function-agent-p256:someone-else";
  // Without a grant this assignment breaks two rules at once. The expected message shows that the
  // binding to an agent is checked before the missing grant.
  elsewhere.credential_grant.reset();
  AgentAssignment no_grant = with_secrets();
  no_grant.credential_grant.reset();
  // Not const, since resolve() changes the assignment it is given.
  Case cases[] = {
      {plain, "", Reason::InternalError},
      {grant_only, "credential grant was supplied without secret references", Reason::CredentialRejected},
      {elsewhere, "credential grant is bound to another Function Agent", Reason::CredentialRejected},
      {no_grant, "secret-bearing assignment has no credential grant", Reason::CredentialUnavailable},
  };
  for (auto& c : cases) {
    const Outcome out = resolve(fake, c.assignment);
    EXPECT_EQ(out.failure, c.failure);
    if (!c.failure.empty()) {
      EXPECT_EQ(out.reason, c.reason);
    }
  }
  // The server is not reset between the cases, so a request made by one of them would still be
  // listed here.
  EXPECT_EQ(fake.requests_json(), "[]");
}

TEST(CheckSecretTargets, EveryPerValueRule) {
  const auto ref = [](std::string target) { return FunctionSecretReference{"s", std::move(target), ActiveVersion{}}; };
  // The defaults make a value that passes together with ref() for the same target, so each case
  // below has to change only the thing it tests.
  const auto value = [](std::string target, std::string v = "x", const char* version = kV1, std::string purpose = "env") {
    return ResolvedValue{"s", *parse_uuid(version), std::move(purpose), std::move(target), SecretText(v)};
  };
  // 256 characters in all, the longest name that is accepted; the table also tries it with one
  // more.
  const std::string t256 = "T" + std::string(255, 'a');
  struct Case {
    std::string target;
    bool ok;
  };
  // LD_PRELOAD is refused only as a whole name in exact case, so ld_preload and LD_PRELOADX pass,
  // while QUILLMARSH_ is refused as a prefix, so QUILLMARSH_X fails but QUILLMARSHX passes. Apart
  // from that a name needs 1 to 256 ASCII letters, digits or underscores and must not start with a
  // digit.
  const Case targets[] = {
      {"LD_PRELOAD", false}, {"ld_preload", true}, {"LD_PRELOADX", true}, {"PYTHONPATH", false},
      {"NODE_OPTIONS", false}, {"QUILLMARSH_", false}, {"QUILLMARSH_X", false}, {"QUILLMARSHX", true},
      {t256, true}, {t256 + "a", false}, {"9LIVES", false}, {"_ok9", true}, {"", false}, {"A-B", false},
      {"A\xc3\xa9", false},
  };
  const auto grant = *parse_uuid(kGrant);
  for (const auto& c : targets) {
    ResolveResponse answer{grant, {}};
    answer.values.push_back(value(c.target));
    // Reference and value get the same target, so a refusal can only come from the name itself.
    auto r = check_secret_targets({ref(c.target)}, grant, answer);
    EXPECT_EQ(r.has_value(), c.ok) << c.target;
    if (!r) {
      // A forbidden name gives the same message as a mismatch, so the error does not tell which
      // rule was broken.
      EXPECT_EQ(r.error(), (PreparationFailure{"Secret Service returned a mismatched credential reference", Reason::CredentialRejected}));
    }
  }
  struct Pair {
    FunctionSecretReference ref;
    ResolvedValue value;
    bool ok;
  };
  std::vector<Pair> pairs;
  // An empty secret is a valid value.
  pairs.push_back({ref("A"), value("A", ""), true});
  // The length 3 is given because a plain literal would end at the zero byte. Such a value is
  // refused; an environment variable is a C string and would be cut off there.
  pairs.push_back({ref("A"), value("A", std::string("a\0b", 3)), false});
  // The all-zero version is refused where the reference leaves the version open, but accepted
  // further down where the reference pins that very version.
  pairs.push_back({ref("A"), value("A", "x", "00000000-0000-0000-0000-000000000000"), false});
  pairs.push_back({FunctionSecretReference{"s", "A", PinnedVersion{*parse_uuid(kV2)}}, value("A", "x", kV1), false});
  pairs.push_back({FunctionSecretReference{"s", "A", PinnedVersion{*parse_uuid(kV2)}}, value("A", "x", kV2), true});
  pairs.push_back({FunctionSecretReference{"s", "A", PinnedVersion{cloud::codec::Uuid{}}}, value("A", "x", "00000000-0000-0000-0000-000000000000"), true});
  pairs.push_back({ref("A"), value("A", "x", kV1, "file"), false});
  pairs.push_back({FunctionSecretReference{"other", "A", ActiveVersion{}}, value("A"), false});
  pairs.push_back({ref("A"), value("B"), false});
  for (auto& p : pairs) {
    ResolveResponse answer{grant, {}};
    // Only the value is moved out of the pair; its reference is still needed for the call and the
    // message below.
    answer.values.push_back(std::move(p.value));
    EXPECT_EQ(check_secret_targets({p.ref}, grant, answer).has_value(), p.ok) << p.ref.target;
  }
  // Each of the two pairs would pass alone. What fails is the same target appearing twice, where
  // one value would hide the other.
  ResolveResponse twice{grant, {}};
  twice.values.push_back(value("A"));
  twice.values.push_back(value("A"));
  EXPECT_FALSE(check_secret_targets({ref("A"), ref("A")}, grant, twice));
}

TEST(PrepareAssignment, CredentialsFirstThenCodeThenInputs) {
  // Named for this process: other runs on the machine use the same directory.
  const std::string code = testing::TempDir() + "prep_code-" + std::to_string(::getpid());
  { std::ofstream(code, std::ios::binary) << "hello"; }
  // The SHA-256 digest of the five bytes "hello" just written to the file.
  const std::string sha = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  const ObjectTransferClient transfer{cloud::http::Client{}, 10s};
  // Takes its own copy of the assignment, so base can serve again for the later cases.
  const auto prepare = [&](AgentAssignment a, const SecretServiceClient* client) {
    auto r = rt::block_on(prepare_assignment(std::move(a), client, transfer));
    EXPECT_TRUE(r);
    return std::move(*r);
  };
  // Folds an outcome into one text, "message / reason" or "prepared". The reason's number is the
  // index into the name table, so the table has to keep the order of the enum.
  const auto failure_of = [](const PreparedAssignment& p) {
    const auto* f = std::get_if<PreparationFailure>(&p.outcome);
    return f ? f->message + " / " + std::string(kFailureReasonNames[static_cast<int>(f->reason)]) : std::string("prepared");
  };

  AgentAssignment base;
  base.attempt_id = "att";
  base.fence_token = 4;
  base.application_code_sha256 = sha;
  base.application_code_blob = BlobReference{"u", 5, sha};
  base.application_code_read = AgentReadPlan{"file://" + code, "GET", {}, 0};
  // Three kinds of input: a blob with a read plan is downloaded, inline data without a blob is
  // kept although its plan points nowhere, and a blob without a plan is left alone.
  base.inputs = {AgentInput{std::nullopt, "", BlobReference{"u", 5, sha}, AgentReadPlan{"file://" + code, "GET", {}, 0}, "", "t"},
                 AgentInput{std::nullopt, "keep", std::nullopt, AgentReadPlan{"file:///nowhere", "GET", {}, 0}, "", "t"},
                 AgentInput{std::nullopt, "", BlobReference{"u", 5, sha}, std::nullopt, "", "t"}};

  const PreparedAssignment ok = prepare(base, nullptr);
  EXPECT_EQ(ok.attempt_id, "att");
  EXPECT_EQ(ok.fence_token, 4u);
  ASSERT_EQ(failure_of(ok), "prepared");
  const AgentAssignment& done = std::get<AgentAssignment>(ok.outcome);
  // The base64 form of "hello".
  EXPECT_EQ(done.application_code_base64, "aGVsbG8=");
  EXPECT_FALSE(done.application_code_read);
  EXPECT_EQ(done.inputs[0].data_base64, "aGVsbG8=");
  EXPECT_TRUE(done.inputs[0].blob);
  EXPECT_EQ(done.inputs[1].data_base64, "keep");
  // The plans are all removed, also the one of the second input that was not used.
  for (const auto& in : done.inputs) EXPECT_FALSE(in.read);
  // A missing plan is no error for an input; for the application code it is, as no_plan shows
  // below.
  EXPECT_EQ(done.inputs[2].data_base64, "");

  AgentAssignment upper = base;
  // The same digest in capitals. The comparison is by text, so it does not match the blob's
  // lower-case one.
  upper.application_code_sha256 = "2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824";
  AgentAssignment no_plan = base;
  no_plan.application_code_read.reset();
  AgentAssignment bad_input = base;
  // The file has 5 bytes, so a promised size of 4 must fail the download.
  bad_input.inputs[0].blob->size_bytes = 4;
  AgentAssignment secrets = base;
  secrets.secret_references = {{"s", "T", ActiveVersion{}}};
  AgentAssignment grant = base;
  grant.credential_grant = AgentCredentialGrant{*parse_uuid(kGrant), SecretText("t"), 0};
  EXPECT_EQ(failure_of(prepare(upper, nullptr)),
            "download function inputs: application code digest does not match its durable blob reference / runtime_lost");
  EXPECT_EQ(failure_of(prepare(no_plan, nullptr)), "download function inputs: application code blob has no read capability / runtime_lost");
  EXPECT_EQ(failure_of(prepare(bad_input, nullptr)),
            "download function inputs: downloaded blob size does not match durable reference / runtime_lost");
  // Having no client matters only when there are secrets to fetch; base got through without one.
  EXPECT_EQ(failure_of(prepare(secrets, nullptr)), "Function Agent has no Secret Service workload client / credential_unavailable");
  EXPECT_EQ(failure_of(prepare(grant, nullptr)), "credential grant was supplied without secret references / credential_rejected");

  // With a client, the secrets come first and the downloads after them.
  cloud::testing::FakePlatform fake;
  fake.script(route(503, "no-store", "{}"));
  SecretServiceClient client{fake.base_url() + "/workload/v1/resolve", 10s, cloud::http::Client{}, identity()};
  AgentAssignment both = with_secrets();
  // This digest would fail the code download too. That the credential error is reported instead
  // proves that the secrets are resolved first.
  both.application_code_blob = BlobReference{"u", 5, "wrong"};
  EXPECT_EQ(failure_of(prepare(both, &client)), "Secret Service credential resolution is temporarily unavailable / credential_unavailable");
  // A client makes no difference to an assignment without secrets.
  EXPECT_EQ(failure_of(prepare(base, &client)), "prepared");
  std::remove(code.c_str());
}
