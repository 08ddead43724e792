// The engine against a hostile HTTPS server (tests/cpp/test_http_tls_hostile_server.py):
// frames that fill the socket without a byte of body, answers cut short,
// and the attacks that already end in an error or a time-out. Runs where the
// test root is linked in (test_tls_root); elsewhere the peer cannot be
// trusted and the tests say so.
#include "test_paths.h"
#include "core_waits.h"
#include "credentials/secret_resolution.h"
#include "desktop/desktop_session.h"
#include "foundation/http/http_client.h"
#include "test_http_support.h"
#include "tls_test_root.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

using namespace cloud;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace {

cloud::testing::ChildServer& hostile_server() {
  static cloud::testing::ChildServer server(
      {CLOUD_SDK_PYTHON, std::string(CLOUD_SDK_SOURCE_DIR) + "/tests/cpp/test_http_tls_hostile_server.py"});
  return server;
}

std::string url(const std::string& path) {
  return "https://127.0.0.1:" + std::to_string(hostile_server().port()) + path;
}

// How a test drives the engine.
enum class Caller { Send, Streamed, SecretService };

std::string caller_name(Caller c) {
  switch (c) {
    case Caller::Send: return "send";
    case Caller::Streamed: return "send_streamed";
    case Caller::SecretService: return "secret_service";
  }
  return "";
}

struct Outcome {
  std::optional<http::Error> error;  // engine callers
  std::optional<std::string> failure;  // the Secret Service step
  int status = 0;
  std::size_t body = 0;
};

// One exchange, the body read to its end.
Outcome exchange(Caller caller, http::Request req) {
  http::Client client;
  auto r = cloud::testing::run([&]() -> rt::awaitable<std::expected<std::pair<int, std::string>, http::Error>> {
    if (caller == Caller::Send) {
      auto whole = co_await client.send(std::move(req));
      if (!whole) co_return std::unexpected(whole.error());
      co_return std::pair{whole->status, std::move(whole->body)};
    }
    auto head = co_await client.send_streamed(std::move(req));
    if (!head) co_return std::unexpected(head.error());
    auto rest = co_await head->read_all();
    if (!rest) co_return std::unexpected(rest.error());
    co_return std::pair{head->status, std::move(*rest)};
  }());
  Outcome out;
  if (!r) {
    out.error = r.error();
  } else {
    out.status = r->first;
    out.body = r->second.size();
  }
  return out;
}

constexpr char kGrant[] = "11111111-2222-4333-8444-555555555555";

// The agent's resolve step against `path`, with a limit of `limit`.
Outcome resolve(const std::string& path, std::chrono::nanoseconds limit) {
  auto identity = agent::WorkloadIdentity::create();
  EXPECT_TRUE(identity);
  if (!identity) return {};
  agent::SecretServiceClient client{url(path), limit, http::Client{}, *identity};
  agent::AgentAssignment a;
  a.attempt_id = "att-hostile";
  a.secret_references = {{"s1", "API_KEY", agent::ActiveVersion{}}};
  a.credential_transport_identity = (*identity)->credential_transport_identity();
  a.credential_grant = agent::AgentCredentialGrant{*codec::parse_uuid(kGrant), text::SecretText("tok"), 0};
  auto r = rt::block_on(agent::resolve_credentials(client, a));
  Outcome out;
  EXPECT_TRUE(r);
  if (r && !*r) out.failure = r->error().message;
  return out;
}

http::Request timed(const std::string& path, std::chrono::nanoseconds limit,
                    http::HttpVersionPolicy version = http::HttpVersionPolicy::Default) {
  http::Request req("GET", url(path));
  req.timeout = limit;
  req.http_version = version;
  return req;
}

// A call may end this long after its limit at most.
constexpr auto kMargin = 1s;

}  // namespace

// A server that keeps writing frames without a byte of body for 4 s, then
// goes quiet: every call ends at its 1 s limit.
struct FloodCase {
  const char* frames;
  Caller caller;
};

class HostileFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(HostileFlood, EndsAtTheLimit) {
  if (!cloud::testing::embeds_test_root()) GTEST_SKIP() << "linked without the test root (test_tls_root runs this)";
  const auto& c = GetParam();
  const std::string path = std::string("/") + c.frames + "/4";
  const auto limit = 1s;
  (void)hostile_server();
  cloud::testing::CoreWaitWatch watch;
  Outcome out = c.caller == Caller::SecretService ? resolve(path, limit) : exchange(c.caller, timed(path, limit));
  const auto took = std::chrono::duration_cast<milliseconds>(watch.on_cores());
  EXPECT_LT(took, limit + kMargin) << "the flood held the call";
  if (c.caller == Caller::SecretService) {
    EXPECT_EQ(out.failure, "Secret Service credential resolution timed out");
  } else {
    ASSERT_TRUE(out.error) << "a flood of frames gave an answer";
    EXPECT_TRUE(out.error->is_timeout()) << out.error->full_text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, HostileFlood,
    ::testing::ValuesIn([] {
      std::vector<FloodCase> cases;
      for (const char* f : {"window_update", "unknown_type", "priority", "empty_data", "ping"})
        for (Caller c : {Caller::Send, Caller::Streamed, Caller::SecretService}) cases.push_back({f, c});
      return cases;
    }()),
    [](const auto& info) { return std::string(info.param.frames) + "_" + caller_name(info.param.caller); });

// Answers that end before their protocol ends them, and attacks that end in
// an error or a time-out within the limit; whole answers stay whole.
enum class Expect { Whole, Error, ErrorOrTimeout };

struct EndCase {
  const char* path;
  bool http1;
  Expect expect;
  const char* why;
};

class HostileEnd : public ::testing::TestWithParam<std::tuple<EndCase, Caller>> {};

namespace {
// libcurl 7 ends an HTTP/2 stream reset with NO_ERROR as it ends one that
// END_STREAM closed, and tells its user nothing that differs.
bool sees_reset_without_end_stream() { return curl_version_info(CURLVERSION_NOW)->version_num >= 0x080000; }
}  // namespace

TEST_P(HostileEnd, EndsAsTheProtocolSays) {
  if (!cloud::testing::embeds_test_root()) GTEST_SKIP() << "linked without the test root (test_tls_root runs this)";
  const auto& [c, caller] = GetParam();
  if (std::string_view(c.path) == "/rst_no_error" && !sees_reset_without_end_stream())
    GTEST_SKIP() << "libcurl " << curl_version_info(CURLVERSION_NOW)->version
                 << " reports a stream reset with NO_ERROR as a whole answer";
  // The limit is what an attack must end within; an answer that ends by
  // itself gets room for a TLS handshake with a loaded server.
  const auto limit = c.expect == Expect::ErrorOrTimeout ? 1s : 5s;
  http::Request req = timed(c.path, limit, c.http1 ? http::HttpVersionPolicy::Http1 : http::HttpVersionPolicy::Default);
  if (std::string_view(c.path) == "/window") {
    // More than the server's window for the request body, which it never opens.
    req.method = "POST";
    req.body = std::string(200000, 'b');
  }
  (void)hostile_server();
  cloud::testing::CoreWaitWatch watch;
  Outcome out = exchange(caller, std::move(req));
  const auto took = std::chrono::duration_cast<milliseconds>(watch.on_cores());
  EXPECT_LT(took, limit + kMargin);
  switch (c.expect) {
    case Expect::Whole:
      ASSERT_FALSE(out.error) << out.error->full_text();
      EXPECT_EQ(out.status, 200);
      EXPECT_EQ(out.body, 1000u);
      break;
    case Expect::Error:
      ASSERT_TRUE(out.error) << c.why << ": reported whole with " << out.body << " bytes";
      EXPECT_FALSE(out.error->is_timeout()) << out.error->full_text();
      break;
    case Expect::ErrorOrTimeout:
      EXPECT_TRUE(out.error) << c.why;
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HostileEnd,
    ::testing::Combine(
        ::testing::Values(
            EndCase{"/whole", false, Expect::Whole, "a whole HTTP/2 answer"},
            EndCase{"/rst_no_error", false, Expect::Error, "RST_STREAM(NO_ERROR) before END_STREAM"},
            EndCase{"/rst_no_error_length", false, Expect::Error, "RST_STREAM(NO_ERROR) short of the length"},
            EndCase{"/goaway_mid_body", false, Expect::Error, "GOAWAY inside the body"},
            EndCase{"/fin_mid_body", false, Expect::Error, "the connection ended inside the body"},
            EndCase{"/end_stream_short", false, Expect::Error, "END_STREAM short of the length"},
            EndCase{"/continuation/2", false, Expect::ErrorOrTimeout, "endless CONTINUATION"},
            EndCase{"/settings/2", false, Expect::ErrorOrTimeout, "a SETTINGS flood"},
            EndCase{"/rst_flood/2", false, Expect::ErrorOrTimeout, "a RST_STREAM flood"},
            EndCase{"/push_promise", false, Expect::ErrorOrTimeout, "a PUSH_PROMISE"},
            EndCase{"/server_stream", false, Expect::ErrorOrTimeout, "a stream the server opened"},
            EndCase{"/big_header", false, Expect::ErrorOrTimeout, "a 2 MB header block"},
            EndCase{"/silence", false, Expect::ErrorOrTimeout, "no answer"},
            EndCase{"/window", false, Expect::ErrorOrTimeout, "a window never opened"},
            EndCase{"/trickle/2", false, Expect::ErrorOrTimeout, "one byte every 100 ms"},
            EndCase{"/whole", true, Expect::Whole, "a whole HTTP/1.1 answer"},
            EndCase{"/close_notify", true, Expect::Whole, "a body ended by close_notify"},
            EndCase{"/length_fin", true, Expect::Whole, "a whole length then a bare FIN"},
            EndCase{"/fin_no_close_notify", true, Expect::Error, "a body ended by a bare FIN"},
            EndCase{"/chunked_fin", true, Expect::Error, "a chunked body cut by a FIN"}),
        ::testing::Values(Caller::Send, Caller::Streamed)),
    [](const auto& info) {
      const auto& c = std::get<0>(info.param);
      std::string name = std::string(c.http1 ? "h1" : "h2") + c.path;
      for (char& ch : name)
        if (ch == '/') ch = '_';
      return name + "_" + caller_name(std::get<1>(info.param));
    });

namespace {
using namespace boost::asio::experimental::awaitable_operators;

// `req`'s answer or error, and when it came (on the cores, from `watch`'s start).
rt::awaitable<std::expected<http::Response, http::Error>> send_one(const http::Client& client, http::Request req,
                                                                    const cloud::testing::CoreWaitWatch& watch,
                                                                    milliseconds& took) {
  auto r = co_await client.send(std::move(req));
  took = std::chrono::duration_cast<milliseconds>(watch.on_cores());
  co_return r;
}
}  // namespace

// Two transfers on the one lane of a blocking call: a flood on the
// connection of one holds neither the other's answer nor the other's limit.
struct NeighbourCase {
  const char* name;
  std::chrono::milliseconds flood_limit;
  const char* other_path;
  std::chrono::milliseconds other_limit;
  bool other_whole;  // the other gets its answer; else its own time-out
};

class HostileNeighbour : public ::testing::TestWithParam<NeighbourCase> {};

TEST_P(HostileNeighbour, AFloodHoldsNoOtherTransfer) {
  if (!cloud::testing::embeds_test_root()) GTEST_SKIP() << "linked without the test root (test_tls_root runs this)";
  const auto& c = GetParam();
  (void)hostile_server();
  // One client: a blocking call runs its transfers on one lane. The other
  // speaks HTTP/1.1, so that it takes a connection of its own.
  http::Client client;
  cloud::testing::CoreWaitWatch watch;
  milliseconds flood_took{}, took{};
  auto both = rt::block_on([&]() -> rt::awaitable<std::tuple<std::expected<http::Response, http::Error>,
                                                                 std::expected<http::Response, http::Error>>> {
    co_return co_await (
        send_one(client, timed("/window_update/4", c.flood_limit), watch, flood_took) &&
        send_one(client, timed(c.other_path, c.other_limit, http::HttpVersionPolicy::Http1), watch, took));
  }());
  ASSERT_TRUE(both);
  auto& [flood, answer] = *both;
  EXPECT_FALSE(flood) << "a flood of frames gave an answer";
  EXPECT_LT(flood_took, c.flood_limit + kMargin);
  EXPECT_LT(took, std::min(c.flood_limit, c.other_limit) + kMargin) << "the flood held the other transfer";
  if (c.other_whole) {
    ASSERT_TRUE(answer) << answer.error().full_text();
    EXPECT_EQ(answer->body.size(), 1000u);
  } else {
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().is_timeout()) << answer.error().full_text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lane, HostileNeighbour,
    ::testing::Values(NeighbourCase{"answered_while_flood_runs_to_its_limit", 1000ms, "/late/0.5", 3000ms, true},
                      NeighbourCase{"own_limit_holds_under_a_longer_flood", 3000ms, "/silence", 1000ms, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A server that answers each ClientHello with TLS HelloRequest records for
// 6 s (test_http_tls_hostile_server.py hello_flood): a client amid its
// handshake skips each one, whether it refuses renegotiation or not, and
// reads on. No certificate is sent, so where the flood meets the first
// connection no root needs to trust the server.
namespace {

constexpr char kHelloFloodSeconds[] = "6";

std::unique_ptr<cloud::testing::ChildServer> hello_flood_server(int honest_connections) {
  return std::make_unique<cloud::testing::ChildServer>(std::vector<std::string>{
      CLOUD_SDK_PYTHON, std::string(CLOUD_SDK_SOURCE_DIR) + "/tests/cpp/test_http_tls_hostile_server.py",
      "hello_flood", kHelloFloodSeconds, std::to_string(honest_connections)});
}

}  // namespace

// A request on the runtime's lane, cancelled once the flood runs: its lane
// is inside one curl call, which the cancellation must end as a deadline does.
TEST(HostileHelloFlood, ACancelledRequestEndsMidFlood) {
  auto server = hello_flood_server(0);
  http::Client client;
  http::Request req("GET", "https://127.0.0.1:" + std::to_string(server->port()) + "/");
  req.timeout = 30s;  // beyond the flood: only the cancellation ends the call early
  rt::CancelHandle cancel;
  std::promise<bool> done;  // whether an answer came
  rt::spawn(
      client.send(std::move(req)),
      [&done](std::expected<std::expected<http::Response, http::Error>, rt::TaskError> r) {
        done.set_value(r && r->has_value());
      },
      cancel);
  ASSERT_EQ(server->next_line(10s), "flood");
  cloud::testing::CoreWaitWatch watch;
  cancel.cancel();
  auto ended = done.get_future();
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready) << "the cancelled call never ended";
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(watch.on_cores()), kMargin) << "the flood held the call";
  EXPECT_FALSE(ended.get()) << "a flood gave an answer";
}

// The desktop's connect under its time-out, the flood met by the port
// probe's request or, after a probe the server answers, by the tunnel's TLS
// handshake: the time-out covers every step. The tunnel's row leaves the
// answered probe room on a loaded machine, so that its connect still meets
// the flood.
struct DesktopFloodCase {
  const char* step;
  int honest_connections;  // served before the flood starts
  int limit_seconds;       // below the flood's length less the margin
};

class HostileHelloFloodDesktop : public ::testing::TestWithParam<DesktopFloodCase> {};

TEST_P(HostileHelloFloodDesktop, TheConnectKeepsItsLimit) {
  const auto& c = GetParam();
  if (c.honest_connections > 0 && !cloud::testing::embeds_test_root())
    GTEST_SKIP() << "linked without the test root (test_tls_root runs this)";
  auto server = hello_flood_server(c.honest_connections);
  auto transport =
      sdk::build_http_transport(sdk::HttpTransportConfig("https://127.0.0.1:" + std::to_string(server->port())));
  ASSERT_TRUE(transport);
  sdk::SandboxProxyClient proxy{*transport, std::nullopt, std::nullopt, "sbx-1"};
  cloud::testing::CoreWaitWatch watch;
  const std::chrono::seconds limit(c.limit_seconds);
  auto r = cloud::testing::run(sdk::connect_desktop_session(
      proxy, std::nullopt, sdk::RequestTimeout{static_cast<std::uint64_t>(c.limit_seconds), 0}, 5901, true));
  const auto took = std::chrono::duration_cast<milliseconds>(watch.on_cores());
  ASSERT_FALSE(r) << "a flood gave a desktop session";
  EXPECT_EQ(r.error().display(), "Client error: timed out while connecting desktop session after " +
                                     std::to_string(c.limit_seconds) + ".00s");
  EXPECT_LT(took, limit + kMargin) << "the flood held the connect";
  EXPECT_EQ(server->next_line(5s), "flood") << "the connect never met the flood";
}

INSTANTIATE_TEST_SUITE_P(Steps, HostileHelloFloodDesktop,
                         ::testing::Values(DesktopFloodCase{"probe", 0, 2}, DesktopFloodCase{"tunnel", 1, 4}),
                         [](const auto& info) { return std::string(info.param.step); });
