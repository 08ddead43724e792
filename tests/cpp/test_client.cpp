// Sending through the transport against the loopback fake platform.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/client.h"
#include "fake_platform.h"
#include "foundation/json/json.h"
#include "foundation/runtime/runtime.h"
#include "core/retry.h"

namespace {

using namespace std::chrono_literals;
using cloud::sdk::ClientError;
using cloud::sdk::ErrorVariant;
using cloud::sdk::HttpTransport;
using cloud::sdk::HttpTransportConfig;
using cloud::sdk::RequestTimeout;
namespace json = cloud::json;
namespace rt = cloud::rt;

// One request as the fake received it. Headers are a list and not a map, so a header sent twice
// shows up twice. Equal values of conn mean that two requests travelled over the same connection.
struct Recorded {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  int conn = 0;

  // Returns every value of a header in the order received, ignoring letter case in the name. An
  // empty result means that the header was not sent, which differs from one empty string. The
  // lengths are compared first because std::equal would otherwise read past the end of a shorter
  // name.
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        out.push_back(v);
    return out;
  }
};

// Text that does not parse marks the test as failed and yields an empty list, so that the caller's
// own checks on the count fail next.
std::vector<Recorded> parse_requests(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  std::vector<Recorded> out;
  if (!v) return out;
  for (const auto& item : v->as_array()) {
    Recorded r;
    r.method = item.find("method")->as_string();
    r.target = item.find("target")->as_string();
    for (const auto& h : item.find("headers")->as_array())
      r.headers.emplace_back(h.as_array()[0].as_string(), h.as_array()[1].as_string());
    r.conn = static_cast<int>(item.find("conn")->as_u64());
    out.push_back(std::move(r));
  }
  return out;
}

// Only a failure of the task itself throws here. A ClientError inside the returned result is
// passed on, since many tests expect one and examine it.
template <class T>
T run(rt::awaitable<T> task) {
  auto r = rt::block_on(std::move(task));
  if (!r) throw std::runtime_error("task failed: " + r.error().text);
  return std::move(*r);
}

// The fake platform is started once and shared by all tests of the suite. Resetting it before each
// test removes scripts and recorded requests, so counts such as "one request" refer to the current
// test.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new cloud::testing::FakePlatform(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override { fake_->reset(); }

  HttpTransport transport(HttpTransportConfig config) {
    auto t = cloud::sdk::build_http_transport(std::move(config));
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
  }
  HttpTransport transport() { return transport(HttpTransportConfig(fake_->base_url())); }
  // The responses are a complete JSON array, brackets included. Scripting the same method and path
  // again replaces what was there, which lets loops change the answer without a reset. The last
  // response of a list is repeated when more requests come.
  void script(const std::string& method, const std::string& path, const std::string& responses) {
    fake_->script(R"({"method":")" + method + R"(","path":")" + path + R"(","responses":)" +
                  responses + "}");
  }
  std::vector<Recorded> requests() { return parse_requests(fake_->requests_json()); }

  static cloud::testing::FakePlatform* fake_;
};
cloud::testing::FakePlatform* ClientTest::fake_ = nullptr;

// Each case builds a transport from another configuration and compares the headers that arrive. An
// empty expected list means that the header must be absent. A key that is not set sends no
// Authorization, while an empty key still sends "Bearer"; likewise an empty user agent replaces
// the default with an empty header.
TEST_F(ClientTest, DefaultHeadersUserAgentAndTrace) {
  script("GET", "/v1/x", R"([{"status":200,"body":"ok"}])");
  struct Case {
    const char* name;
    HttpTransportConfig config;
    std::vector<std::string> authorization, org, project, agent;
  };
  const std::string base = fake_->base_url();
  // The organization is set directly on the field because with_scope takes organization and
  // project together, and this case needs one without the other.
  HttpTransportConfig org_only(base);
  org_only.organization_id = "o-1";
  const std::vector<Case> cases = {
      {"defaults", HttpTransportConfig(base), {}, {}, {}, {"quillmarsh-cloud-sdk/0.5.136"}},
      {"all", HttpTransportConfig(base).with_api_key("key").with_scope("o", "p").with_user_agent("ua/2"),
       {"Bearer key"}, {"o"}, {"p"}, {"ua/2"}},
      {"empty key", HttpTransportConfig(base).with_api_key(""), {"Bearer"}, {}, {}, {"quillmarsh-cloud-sdk/0.5.136"}},
      // The fake shows header bytes as Latin-1 characters, written here in UTF-8.
      {"utf-8 key", HttpTransportConfig(base).with_api_key("k\xc3\xa9y"), {"Bearer k\xc3\x83\xc2\xa9y"}, {}, {},
       {"quillmarsh-cloud-sdk/0.5.136"}},
      {"org only", org_only, {}, {"o-1"}, {}, {"quillmarsh-cloud-sdk/0.5.136"}},
      {"empty agent", HttpTransportConfig(base).with_user_agent(""), {}, {}, {}, {""}},
  };
  for (const auto& c : cases) {
    fake_->reset();
    script("GET", "/v1/x", R"([{"status":200,"body":"ok"}])");
    auto t = transport(c.config);
    // Sending through send_checked gives both the answer and the trace id, which is compared below
    // with the header the fake saw.
    auto r = run(cloud::sdk::send_checked(t, t.request("GET", "/v1/x")));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().full_text();
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    const auto& q = reqs[0];
    EXPECT_EQ(q.target, "/v1/x");
    // The fake strips the blank after "Bearer" of an empty key.
    EXPECT_EQ(q.values("Authorization"), c.authorization) << c.name;
    EXPECT_EQ(q.values("X-Forwarded-Organization-Id"), c.org) << c.name;
    EXPECT_EQ(q.values("X-Forwarded-Project-Id"), c.project) << c.name;
    EXPECT_EQ(q.values("User-Agent"), c.agent) << c.name;
    EXPECT_EQ(q.values("Accept"), std::vector<std::string>{"*/*"}) << c.name;
    EXPECT_TRUE(q.values("X-Quillmarsh-Request-Timeout-Ms").empty()) << c.name;
    auto tp = q.values("traceparent");
    ASSERT_EQ(tp.size(), 1u) << c.name;
    // A traceparent value starts with a two-digit version and a dash, so the 32 digits of the
    // trace id begin at position 3. The id handed to the caller must be the one that went over the
    // wire.
    EXPECT_EQ(tp[0].substr(3, 32), r->trace_id) << c.name;
  }
}

// The header carries the limit in whole milliseconds, rounded down. 61 s and 500,000,000 ns give
// 61500, and 62 s and 999,999 ns give 62000. Half a millisecond rounds down to 0, and then the
// header is left out, just as when no limit is set.
TEST_F(ClientTest, TimeoutHeaderAndCopiesShareThePool) {
  script("GET", "/t", R"([{"status":200}])");
  struct Case {
    std::optional<RequestTimeout> timeout;
    std::vector<std::string> header;
  };
  // Whole limits of a minute and more: the fake must answer within them on a
  // loaded machine (a 2 s one ran out under make stress's hog).
  for (const auto& c : std::vector<Case>{{RequestTimeout{61, 500'000'000}, {"61500"}},
                                         {RequestTimeout{62, 999'999}, {"62000"}},
                                         {RequestTimeout{0, 500'000}, {}},
                                         {std::nullopt, {}}}) {
    fake_->reset();
    script("GET", "/t", R"([{"status":200}])");
    HttpTransportConfig config(fake_->base_url());
    config.request_timeout = c.timeout;
    auto t = transport(config);
    auto sent = run(cloud::sdk::send_checked(t, t.request("GET", "/t")));
    // True for the half-millisecond case alone. The test for a value comes first because the last
    // case has no limit to look at.
    const bool sub_millisecond = c.timeout && c.timeout->secs == 0;
    if (sub_millisecond && !sent) {
      // A limit under 1 ms may run out on a loaded machine before the answer.
      EXPECT_TRUE(sent.error().is_timeout()) << sent.error().full_text();
      auto reqs = requests();
      // When the limit ran out, the request may or may not have reached the fake, so the header is
      // checked only if there is a request to look at.
      if (!reqs.empty()) {
        EXPECT_EQ(reqs.at(0).values("X-Quillmarsh-Request-Timeout-Ms"), c.header);
      }
      continue;
    }
    ASSERT_TRUE(sent.has_value()) << sent.error().full_text();
    EXPECT_EQ(requests().at(0).values("X-Quillmarsh-Request-Timeout-Ms"), c.header);
  }

  // A copy with another base URL keeps the headers and the connection.
  fake_->reset();
  script("GET", "/t", R"([{"status":200}])");
  // Nothing is scripted below "/nowhere", so the requests succeed only if the new base URL
  // replaces the old one, path included, instead of being added to it.
  auto t = transport(HttpTransportConfig(fake_->base_url() + "/nowhere").with_api_key("k"));
  auto copy = t.with_base_url(fake_->base_url());
  ASSERT_TRUE(run(cloud::sdk::send_checked(copy, copy.request("GET", "/t"))).has_value());
  ASSERT_TRUE(run(cloud::sdk::send_checked(copy, copy.request("GET", "/t"))).has_value());
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].values("Authorization"), std::vector<std::string>{"Bearer k"});
  // Both requests of the copy used one connection, yet each has its own traceparent, so the trace
  // is made per request and not per transport.
  EXPECT_EQ(reqs[0].conn, reqs[1].conn);
  EXPECT_NE(reqs[0].values("traceparent"), reqs[1].values("traceparent"));
}

TEST_F(ClientTest, RedirectRule) {
  // Scripts the given number of redirects from "/r" to itself, followed by a final answer. A
  // client that follows them all therefore sends one request more than there are redirects.
  auto chain = [&](int redirects) {
    fake_->reset();
    std::string responses = "[";
    for (int i = 0; i < redirects; ++i)
      responses += R"({"status":302,"headers":[["Location","/r"]]},)";
    responses += R"({"status":200,"body":"end"}])";
    script("GET", "/r", responses);
  };
  auto t = transport();
  // Ten redirects are still followed, which makes 11 requests in all.
  chain(10);
  auto ten = run(cloud::sdk::send_and_read_body(t, t.request("GET", "/r")));
  ASSERT_TRUE(ten.has_value()) << ten.error().full_text();
  EXPECT_EQ(ten->value, "end");
  EXPECT_EQ(requests().size(), 11u);

  // The eleventh redirect is one too many. The call then fails with a middleware error and does
  // not hand back the last 302 as an answer.
  chain(11);
  auto eleven = run(cloud::sdk::send_checked(t, t.request("GET", "/r")));
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().variant(), ErrorVariant::Middleware);

  // Without following, the redirect itself is the answer.
  HttpTransportConfig config(fake_->base_url());
  // The 302 now reaches the status check, which treats it as a server error. It has no body, so
  // the message is the fallback text.
  config.follow_redirects = false;
  auto no_follow = transport(config);
  chain(1);
  auto r = run(cloud::sdk::send_checked(no_follow, no_follow.request("GET", "/r")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().server_status(), 302);
  EXPECT_EQ(*r.error().message(), "Request failed");
}

// Adds a header, or refuses every request with its own error.
class TagMiddleware : public cloud::sdk::Middleware {
 public:
  explicit TagMiddleware(bool refuse) : refuse_(refuse) {}
  // Takes the request by value, so it can change its own copy before passing it on. Whether the
  // rest of the chain runs at all is decided here, by calling next or not.
  rt::awaitable<std::expected<cloud::http::StreamedResponse, cloud::sdk::MiddlewareError>> handle(
      cloud::http::Request request, cloud::sdk::MiddlewareNext next) const override {
    // Returning before next.run means that neither the middleware behind this one nor the network
    // sees the request.
    if (refuse_)
      co_return std::unexpected(cloud::sdk::MiddlewareError{
          cloud::sdk::MiddlewareError::Own{"quota exceeded", {"limit 0"}}});
    // The header is appended, not set, so two instances in one chain leave two values.
    request.headers.push_back({"X-Tag", "1"});
    co_return co_await next.run(std::move(request));
  }

 private:
  bool refuse_;
};

// The same kind of middleware is installed twice to show that each entry of the list runs. In the
// second half a refusal ends the call with an error built from the middleware's message and its
// causes.
TEST_F(ClientTest, MiddlewareChain) {
  script("GET", "/m", R"([{"status":200}])");
  HttpTransportConfig config(fake_->base_url());
  config.middleware = {std::make_shared<TagMiddleware>(false), std::make_shared<TagMiddleware>(false)};
  auto t = transport(config);
  ASSERT_TRUE(run(cloud::sdk::send_checked(t, t.request("GET", "/m"))).has_value());
  EXPECT_EQ(requests().at(0).values("X-Tag"), (std::vector<std::string>{"1", "1"}));

  HttpTransportConfig refusing(fake_->base_url());
  refusing.middleware = {std::make_shared<TagMiddleware>(true)};
  auto r = transport(refusing);
  auto refused = run(cloud::sdk::send_checked(r, r.request("GET", "/m")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().variant(), ErrorVariant::Middleware);
  // The full text joins the message and its causes with a colon and a space.
  EXPECT_EQ(refused.error().full_text(), "quota exceeded: limit 0");
  EXPECT_FALSE(cloud::sdk::is_gateway_retryable(refused.error()));
  // The one request on record is from the first half of the test, so the refused call sent
  // nothing.
  EXPECT_EQ(requests().size(), 1u);
  // A copy over another base URL has no middleware of its own.
  auto copy = r.with_base_url(fake_->base_url());
  // The original transport refuses every request, so this success shows that the copy goes
  // straight to the fake.
  EXPECT_TRUE(run(cloud::sdk::send_checked(copy, copy.request("GET", "/m"))).has_value());
}

// A carriage return and line feed inside a value would begin a new header line in the request.
// Setting such a header reports nothing at that point. The error comes when the request is sent,
// as an Http error and not as a middleware one, and no request goes out.
TEST_F(ClientTest, RefusedHeaderSendsNothing) {
  auto t = transport();
  auto req = t.request("GET", "/x");
  req.header_str("X-Caller", "a\r\nInjected: 1");
  auto r = run(cloud::sdk::send_checked(t, std::move(req)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().variant(), ErrorVariant::Http);
  EXPECT_TRUE(requests().empty());
}

// Statuses 401 and 403 have variants of their own, and the others in the table become Server
// errors that keep their number. The body is the message as it stands, even if it is JSON or just
// blanks. An empty body gives way to a fallback: "Unauthorized" for 401, "Server error" for 503
// and "Request failed" for 302, 418 and 600.
TEST_F(ClientTest, StatusMappingAndFallbackTexts) {
  struct Case {
    int status;
    std::string body_json;  // the fake's "body" value, or "" for none
    ErrorVariant variant;
    std::string message;
  };
  const std::vector<Case> cases = {
      {401, "", ErrorVariant::Unauthorized, "Unauthorized"},
      {403, R"("not yours")", ErrorVariant::Forbidden, "not yours"},
      {404, R"("{\"error\":\"gone\"}")", ErrorVariant::Server, R"({"error":"gone"})"},
      {503, "", ErrorVariant::Server, "Server error"},
      {500, R"("   ")", ErrorVariant::Server, "   "},
      {418, "", ErrorVariant::Server, "Request failed"},
      {302, "", ErrorVariant::Server, "Request failed"},
      {600, "", ErrorVariant::Server, "Request failed"},
  };
  auto t = transport();
  for (const auto& c : cases) {
    std::string resp = R"([{"status":)" + std::to_string(c.status);
    if (!c.body_json.empty()) resp += R"(,"body":)" + c.body_json;
    resp += "}]";
    script("GET", "/s", resp);
    auto r = run(cloud::sdk::send_checked(t, t.request("GET", "/s")));
    ASSERT_FALSE(r.has_value()) << c.status;
    EXPECT_EQ(r.error().variant(), c.variant) << c.status;
    EXPECT_EQ(*r.error().message(), c.message) << c.status;
    // The status number is checked only for Server errors, since the other two variants already
    // name their status.
    if (c.variant == ErrorVariant::Server) {
      EXPECT_EQ(r.error().server_status(), c.status);
    }
    // send_raw hands back the same answers without judging them.
    auto raw = run(cloud::sdk::send_raw(t, t.request("GET", "/s")));
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->status(), c.status);
  }
  // Bad UTF-8 in an error body becomes U+FFFD.
  script("GET", "/u", R"([{"status":400,"body_b64":"Yf9i"}])");
  auto r = run(cloud::sdk::send_checked(t, t.request("GET", "/u")));
  ASSERT_FALSE(r.has_value());
  // The literal is split because "b" is a hexadecimal digit and would otherwise be read as part of
  // the escape before it.
  EXPECT_EQ(*r.error().message(), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(r.error().display(), "Server error: 400 Bad Request - a\xef\xbf\xbd" "b");
}

// A small record for the decoding tests: one field that must be present and one list that may be
// missing.
struct Item {
  std::string name;
  std::vector<std::uint64_t> sizes;
};

}  // namespace

// A specialization has to be declared in a namespace that encloses the template, which the unnamed
// one does not. That is why the unnamed namespace is closed before it and opened again after it.
// The name field is required, while an absent "sizes" leaves the list empty.
template <>
struct cloud::json::Record<Item> {
  static constexpr std::string_view name = "struct Item";
  static constexpr auto fields = std::tuple{
      json::field<&Item::name>("name"),
      json::field<&Item::sizes>("sizes").defaulted(),
  };
};

namespace {

// Decoding stops after the first complete JSON value, so text after it does no harm. An empty body
// is not a special case: it reaches the parser and fails there, even with status 204. Errors
// inside a record name the path to the bad value, such as sizes[1].
TEST_F(ClientTest, DecodingBodies) {
  struct Case {
    const char* name;
    std::string resp;
    // Statuses that are decoded although they are not successes. The list is exact: with 504 in
    // it, a 504 body is decoded, but a 502 is still reported as an error.
    std::vector<std::uint16_t> extra;
    bool ok;
    std::string text;  // display of the error, or the decoded name
  };
  const std::vector<Case> cases = {
      {"record with trailing text", R"({"status":200,"body":"{\"name\":\"a\"} trailing"})", {}, true, "a"},
      {"empty 204", R"({"status":204})", {}, false,
       "EOF while parsing a value at line 1 column 0"},
      {"failing path", R"({"status":200,"body":"{\"name\":\"a\",\"sizes\":[1,\"x\"]}"})", {}, false,
       "sizes[1]: invalid type: string \"x\", expected u64 at line 1 column 27"},
      {"missing field", R"({"status":200,"body":"{}"})", {}, false,
       "missing field `name` at line 1 column 2"},
      {"504 accepted", R"({"status":504,"body":"{\"name\":\"late\"}"})", {504}, true, "late"},
      {"504 not accepted", R"({"status":504,"body":"{\"name\":\"late\"}"})", {}, false,
       "Server error: 504 Gateway Timeout - {\"name\":\"late\"}"},
      {"502 with 504 accepted", R"({"status":502})", {504}, false,
       "Server error: 502 Bad Gateway - Server error"},
  };
  auto t = transport();
  for (const auto& c : cases) {
    script("GET", "/d", "[" + c.resp + "]");
    auto r = run(cloud::sdk::send_and_decode_accepting<Item>(t, t.request("GET", "/d"), c.extra));
    ASSERT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().display());
    if (r) {
      EXPECT_EQ(r->value.name, c.text) << c.name;
      EXPECT_EQ(r->trace_id.size(), 32u);
    } else {
      EXPECT_EQ(r.error().display(), c.text) << c.name;
    }
  }
  // The generic variant follows the same rule: blanks before the value are skipped and the "x"
  // after it is ignored. Writing the value out again gives the compact form.
  script("GET", "/v", R"([{"status":200,"body":" [1, {\"a\": null}] x"}])");
  auto v = run(cloud::sdk::send_and_decode_json_value(t, t.request("GET", "/v")));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(json::to_string(v->value), R"([1,{"a":null}])");
}

// A body read with a limit: whole up to the limit, refused without reading
// on (or waiting for the rest) once its length or its bytes pass it.
TEST_F(ClientTest, BodiesReadAtMostALimit) {
  // Three outcomes must be told apart: the body, a body beyond the limit, and a failed read. The
  // limit is not an error of its own; it is reported as an empty optional inside a successful
  // result.
  enum class Got { Bytes, TooLarge, Error };
  struct Case {
    const char* name;
    std::string resp;
    Got got;
    std::string bytes;
  };
  const std::string sixteen = "0123456789abcdef";
  // The limit is 16 bytes. Sixteen bytes pass, whether announced by a length or sent in chunks,
  // and 17 are refused even if the last one comes in a chunk of its own. A body that breaks off
  // after 4 bytes is an error and not a short success.
  const std::vector<Case> cases = {
      {"length at the limit", R"({"body":"0123456789abcdef"})", Got::Bytes, sixteen},
      {"chunks at the limit", R"({"chunks":[{"data":"01234567"},{"data":"89abcdef"}]})", Got::Bytes,
       sixteen},
      {"empty", R"({"body":""})", Got::Bytes, ""},
      // Held open: only a refusal that reads no further comes back.
      {"length past the limit", R"({"body":"0123456789abcdef","hold":true})", Got::TooLarge, ""},
      {"chunks past the limit",
       R"({"chunks":[{"data":"0123456789"},{"data":"0123456789"}],"hold":true})", Got::TooLarge, ""},
      {"one byte past in the last chunk",
       R"({"chunks":[{"data":"0123456789abcdef"},{"data":"!"}]})", Got::TooLarge, ""},
      {"cut short", R"({"body":"0123","close":"mid_body"})", Got::Error, ""},
  };
  HttpTransportConfig config(fake_->base_url());
  // Some answers are held open by the fake. A reader that waited for their end would run into this
  // limit and report an error where TooLarge is expected, so the test fails instead of hanging.
  config.request_timeout = RequestTimeout{10, 0};
  auto t = transport(std::move(config));
  for (const auto& c : cases) {
    script("GET", "/b", "[" + c.resp + "]");
    // The coroutine uses its captures through the lambda object, which is a temporary here. It
    // lives until the end of the whole statement, and run blocks inside that statement, so the
    // captures stay valid while the coroutine runs.
    auto read = run([&]() -> rt::awaitable<cloud::sdk::Result<std::optional<std::string>>> {
      auto sent = co_await cloud::sdk::send_checked(t, t.request("GET", "/b"));
      if (!sent) co_return std::unexpected(std::move(sent.error()));
      co_return co_await sent->response.bytes_at_most(16);
    }());
    // The outer result is examined first, because the optional inside exists only when the read
    // succeeded.
    const Got got = !read ? Got::Error : *read ? Got::Bytes : Got::TooLarge;
    EXPECT_EQ(got, c.got) << c.name << (read ? "" : ": " + read.error().display());
    if (read && *read) {
      EXPECT_EQ(**read, c.bytes) << c.name;
    }
  }
}

// A transport with an answer limit keeps no more of any whole body: records
// past it fail, error texts past it give way to the fallback; copies made
// before the limit was set keep none.
TEST_F(ClientTest, TransportAnswerLimit) {
  struct Case {
    const char* name;
    std::string resp;
    std::string display;  // of the error; empty: decoded
  };
  // The record {"name":"abcdef"} has 17 bytes. With three blanks it is exactly at the limit of 20,
  // and with four it is over, so blanks after the record count although the decoder would ignore
  // them. An error text beyond the limit does not replace the original error: status and variant
  // stay, and the fallback text stands in for the body.
  const std::vector<Case> cases = {
      {"record at the limit", R"({"body":"{\"name\":\"abcdef\"}   "})", ""},
      {"record past the limit", R"({"body":"{\"name\":\"abcdef\"}    "})",
       "the answer's body is larger than the limit of 20 bytes"},
      {"chunked record past the limit",
       R"({"chunks":[{"data":"{\"name\":\"abcdef\"}"},{"data":"     "}]})",
       "the answer's body is larger than the limit of 20 bytes"},
      {"error text past the limit", R"({"status":500,"body":"a long explanation of the fault"})",
       "Server error: 500 Internal Server Error - Server error"},
      {"error text within the limit", R"({"status":500,"body":"short"})",
       "Server error: 500 Internal Server Error - short"},
  };
  auto unbounded = transport();
  // Copied before the limit is set, so that the two transports can show that the setting belongs
  // to one copy and is not shared.
  auto bounded = unbounded;
  bounded.set_answer_limit(20);
  ASSERT_FALSE(unbounded.answer_limit().has_value());
  for (const auto& c : cases) {
    script("GET", "/d", "[" + c.resp + "]");
    auto r = run(cloud::sdk::send_and_decode<Item>(bounded, bounded.request("GET", "/d")));
    // Success is mapped to an empty text, so that one comparison covers both the expected errors
    // and the expected absence of one.
    EXPECT_EQ(r ? std::string() : r.error().display(), c.display) << c.name;
    if (r) {
      EXPECT_EQ(r->value.name, "abcdef") << c.name;
    }
  }
  // This body is longer than 20 bytes and decodes completely through the transport without a
  // limit.
  script("GET", "/d", R"([{"body":"{\"name\":\"a long name past the limit\"}"}])");
  auto whole = run(cloud::sdk::send_and_decode<Item>(unbounded, unbounded.request("GET", "/d")));
  ASSERT_TRUE(whole.has_value()) << whole.error().display();
  EXPECT_EQ(whole->value.name, "a long name past the limit");
}

// Covers opening a stream, reading it as JSON items, as single events and in batches, and how it
// fails. In the first script one event is spread over two data lines and two chunks; the lines are
// joined with a newline and still parse as {}. The comment and the event without data yield no
// item.
TEST_F(ClientTest, EventStreams) {
  auto t = transport(HttpTransportConfig(fake_->base_url()).with_api_key("k"));
  script("GET", "/events",
         R"([{"status":200,"sse":["data: {\n","data: }\n\n",": comment\n\n","event: x\n\n",)"
         R"("data: word\n\n","data: 1\n\n","event: done\ndata: \"end\"\n\n"]}])");
  auto opened = run(cloud::sdk::open_event_stream(t, "/events"));
  ASSERT_TRUE(opened.has_value()) << opened.error().full_text();
  std::vector<std::string> items;
  // An empty outer value marks the end of the stream. The inner value is either JSON or an error,
  // and an error need not be the end: after the text that is not JSON, two more items follow.
  for (;;) {
    auto item = run(opened->events.next_json());
    if (!item) break;
    items.push_back(*item ? json::to_string(**item) : "error:" + std::string(cloud::sdk::variant_name(item->error().variant())));
  }
  EXPECT_EQ(items, (std::vector<std::string>{"{}", "error:Json", "1", "\"end\""}));
  auto req = requests().at(0);
  EXPECT_EQ(req.values("Accept"), std::vector<std::string>{"text/event-stream"});
  EXPECT_EQ(req.values("Authorization"), std::vector<std::string>{"Bearer k"});
  EXPECT_EQ(req.values("traceparent").at(0).substr(3, 32), opened->trace_id);

  // Event names stay available as (type, data) pairs.
  script("GET", "/named", R"([{"status":200,"sse":["event: log\ndata: a\n\ndata: b\n\n"]}])");
  auto named = run(cloud::sdk::open_event_stream(t, "/named"));
  ASSERT_TRUE(named.has_value());
  auto first = run(named->events.next_event());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->type, "log");
  EXPECT_EQ((*first)->data, "a");
  auto second = run(named->events.next_event());
  ASSERT_TRUE(second && *second);
  // The name "log" belonged to the first event alone. An event without a name of its own has the
  // type "message".
  EXPECT_EQ((*second)->type, "message");

  // An id reaches every event it is in force for, its text shared rather
  // than copied into each.
  script("GET", "/ids",
         R"([{"status":200,"sse":["id: 7\ndata: a\n\n\n\ndata: b\n\n","data: c\n\nid: 8\ndata: d\n\n"]}])");
  auto ids = run(cloud::sdk::open_event_stream(t, "/ids"));
  ASSERT_TRUE(ids.has_value());
  // The events are kept beyond the batches they came in, so their ids must stay readable after
  // each batch is gone.
  std::vector<cloud::sdk::StreamEvent> kept;
  for (;;) {
    auto batch = run(ids->events.next_events());
    ASSERT_TRUE(batch.has_value()) << batch.error().full_text();
    // An empty batch means the end of the stream. The extra blank lines in the script produce no
    // events, so four are left in all.
    if (batch->empty()) break;
    for (auto& e : *batch) kept.push_back(std::move(e));
  }
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0].id.view(), "7");
  // Comparing addresses and not texts shows that the id is stored once. It still holds for the
  // third event, which arrives in another chunk, and changes only when a new id is sent.
  EXPECT_EQ(kept[1].id.view().data(), kept[0].id.view().data());
  EXPECT_EQ(kept[2].id.view().data(), kept[0].id.view().data());
  EXPECT_EQ(kept[3].id.view(), "8");

  // The status is checked before any event is read.
  struct Refused {
    int status;
    ErrorVariant variant;
    std::string message;
  };
  // A refused stream is reported like any other failed request, with the raw body as the message,
  // even when that body looks like events. The 503 has an empty body, so it gets the fallback
  // text.
  for (const auto& c : std::vector<Refused>{{404, ErrorVariant::Server, "data: 1\n\n"},
                                            {401, ErrorVariant::Unauthorized, "data: 1\n\n"},
                                            {503, ErrorVariant::Server, "Server error"}}) {
    std::string sse = c.status == 503 ? R"("sse":[])" : R"("sse":["data: 1\n\n"])";
    script("GET", "/refused", R"([{"status":)" + std::to_string(c.status) + "," + sse + "}]");
    auto r = run(cloud::sdk::open_event_stream(t, "/refused"));
    ASSERT_FALSE(r.has_value()) << c.status;
    EXPECT_EQ(r.error().variant(), c.variant);
    EXPECT_EQ(*r.error().message(), c.message);
  }

  // A cut body ends the stream with an EventSource item after the events before it.
  script("GET", "/cut", R"([{"status":200,"sse":["data: 1\n\n","data: 2"],"close":"mid_body"}])");
  // The first event is complete and is delivered. "data: 2" lacks the blank line that would end
  // it, so it is not delivered as an item; the broken connection is reported in its place.
  auto cut = run(cloud::sdk::open_event_stream(t, "/cut"));
  ASSERT_TRUE(cut.has_value());
  auto one = run(cut->events.next_json());
  ASSERT_TRUE(one && *one);
  auto broken = run(cut->events.next_json());
  ASSERT_TRUE(broken.has_value());
  // The text after the check is evaluated only when the check fails, that is when there is a value
  // to print.
  ASSERT_FALSE(broken->has_value()) << json::to_string(**broken);
  EXPECT_EQ(broken->error().variant(), ErrorVariant::EventSource);
  EXPECT_TRUE(broken->error().display().starts_with("EventSource error: Transport error: "))
      << broken->error().display();
  EXPECT_TRUE(cloud::sdk::is_transient(broken->error()));
  // After the error item the stream is over. Reading again gives the end and not the same error
  // once more.
  EXPECT_FALSE(run(cut->events.next_json()).has_value());
}

// Two failures that look alike from outside are kept apart: a connection that was refused and an
// answer that came too late. They share the Middleware variant when sent through send_checked, so
// is_connect and is_timeout have to tell them apart.
TEST_F(ClientTest, TimeoutVersusConnectFailure) {
  // A port nobody listens on: bind one, learn its number, close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 from the initialization, which lets the system choose a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port number is stored in network byte order and has to be converted before it becomes part
  // of the URL.
  auto closed = transport(HttpTransportConfig("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))));
  auto refused = run(cloud::sdk::send_checked(closed, closed.request("GET", "/x")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().variant(), ErrorVariant::Middleware);
  EXPECT_TRUE(refused.error().is_connect());
  EXPECT_FALSE(refused.error().is_timeout());
  // A refused connection may be tried again through the gateway rule.
  EXPECT_TRUE(cloud::sdk::is_gateway_retryable(refused.error()));
  auto refused_stream = run(cloud::sdk::open_event_stream(closed, "/x"));
  ASSERT_FALSE(refused_stream.has_value());
  // The same refused connection has the variant Http when a stream is opened, so the variant alone
  // does not identify it; is_connect holds in both cases.
  EXPECT_EQ(refused_stream.error().variant(), ErrorVariant::Http);
  EXPECT_TRUE(refused_stream.error().is_connect());

  script("GET", "/slow", R"([{"status":200,"delay_ms":3000}])");
  HttpTransportConfig config(fake_->base_url());
  // 200 ms against an answer delayed by 3000 ms, a gap wide enough for the limit to run out first
  // even on a slow machine.
  config.request_timeout = RequestTimeout{0, 200'000'000};
  auto t = transport(config);
  auto slow = run(cloud::sdk::send_checked(t, t.request("GET", "/slow")));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().variant(), ErrorVariant::Middleware);
  EXPECT_TRUE(slow.error().is_timeout());
  // Unlike the refused connection, a timeout is not retried by either rule.
  EXPECT_FALSE(cloud::sdk::is_gateway_retryable(slow.error()));
  EXPECT_FALSE(cloud::sdk::is_transient(slow.error()));
}

// The first answer is a 502, the second a 503 whose body says the sandbox is not ready, and the
// third succeeds. Both failures lead to a new attempt after 150 ms; the delay does not grow
// between them.
TEST_F(ClientTest, RetryLoopMakesFreshAttempts) {
  script("GET", "/flaky",
         R"([{"status":502},{"status":503,"body":"{\"code\":\"SANDBOX_NOT_READY\"}"},{"status":200,"body":"ok"}])");
  auto t = transport();
  std::vector<std::chrono::nanoseconds> delays;
  std::vector<std::uint64_t> counts;
  // The function passed in builds a new request on every call. A request is moved away when it is
  // sent, so the loop needs a function and not a finished request. The hook records each delay,
  // and nothing is recorded for the attempt that succeeds.
  auto result = run(cloud::sdk::run_with_retry(
      [&] { return cloud::sdk::send_and_read_body(t, t.request("GET", "/flaky")); }, 5, true,
      [&](const cloud::sdk::RetryLoop& loop, const ClientError&, std::chrono::nanoseconds d) {
        delays.push_back(d);
        counts.push_back(loop.retry_count());
      }));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->value, "ok");
  EXPECT_EQ(delays, (std::vector<std::chrono::nanoseconds>{150ms, 150ms}));
  // The hook sees the count with the coming retry already included, so it starts at 1.
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{1, 2}));
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The trace id in the result is that of the last attempt, the one that produced the answer. Each
  // attempt has its own, as the next check shows for the first two.
  EXPECT_EQ(reqs[2].values("traceparent").at(0).substr(3, 32), result->trace_id);
  EXPECT_NE(reqs[0].values("traceparent"), reqs[1].values("traceparent"));

  // Transient retries switched off: the 502 ends the call at once.
  fake_->reset();
  script("GET", "/flaky", R"([{"status":502}])");
  auto once = run(cloud::sdk::run_with_retry(
      [&] { return cloud::sdk::send_and_read_body(t, t.request("GET", "/flaky")); }, 0, false));
  ASSERT_FALSE(once.has_value());
  EXPECT_EQ(once.error().server_status(), 502);
  EXPECT_EQ(requests().size(), 1u);
}

}  // namespace
