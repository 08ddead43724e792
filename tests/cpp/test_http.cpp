#include "foundation/http/http_client.h"
#include "foundation/runtime/runtime.h"
#include "foundation/http/body_memory.h"
#include "test_http_support.h"

#include <gtest/gtest.h>
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#endif

#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

using namespace cloud;
using namespace std::chrono_literals;
using cloud::testing::base;
using cloud::testing::eventually;
using cloud::testing::get_ok;
using cloud::testing::http_server;
using cloud::testing::run;
using http::Error;
using http::Request;

namespace {

// Designated initialisers for requests; only outside coroutines (see the
// note on Request).
struct R {
  std::string method = "GET";
  std::string url{};
  http::Headers headers{};
  http::Body body{};
  std::optional<std::chrono::nanoseconds> timeout{};
  int max_redirects = 10;
  operator Request() const {
    Request r(method, url, headers, body);
    r.timeout = timeout;
    r.max_redirects = max_redirects;
    return r;
  }
};

struct Conn {
  int id;
  bool open;
  int requests;
};
struct Stats {
  std::vector<Conn> conns;
  long long streamed = 0;
  long long requests = 0;
  long long dropped = 0;
};

// One client for the server's bookkeeping; its own (reused) connection is
// left out of the list by the server.
rt::awaitable<Stats> stats_async() {
  static http::Client client;
  Request req("GET", base() + "/stats");
  auto r = co_await client.send(std::move(req));
  if (!r) throw std::runtime_error("stats: " + r.error().full_text());
  Stats s;
  std::istringstream in(r->body);
  std::string word;
  while (in >> word) {
    if (word == "conn") {
      Conn c{};
      int open = 0;
      in >> c.id >> open >> c.requests;
      c.open = open != 0;
      s.conns.push_back(c);
    } else if (word == "streamed") {
      in >> s.streamed;
    } else if (word == "requests") {
      in >> s.requests;
    } else if (word == "dropped") {
      in >> s.dropped;
    }
  }
  co_return s;
}

Stats stats() { return run(stats_async()); }

std::string host_header() { return "Host: 127.0.0.1:" + std::to_string(http_server().port()); }

class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char tmpl[] = "/tmp/http-body-XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    ::close(fd);
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int closed_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace

TEST(HttpRequest, HeadersAreSentExactlyInOrderAndCase) {
  http::Client client(http::ClientOptions{{{"User-Agent", "probe/1"}, {"Accept", "*/*"}, {"X-Default", "d"}}});
  auto r = get_ok(client, R{.url = base() + "/echo",
                                  .headers = {{"x-lower", "a"}, {"X-Default", "mine"}, {"X-Empty", ""},
                                              {"X-Rep", "1"}, {"X-Rep", "2"}, {"X-Tab", "a\tb"}}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /echo HTTP/1.1\r\n" + host_header() +
                        "\r\nx-lower: a\r\nX-Default: mine\r\nX-Empty:\r\nX-Rep: 1\r\nX-Rep: 2\r\n"
                        "X-Tab: a\tb\r\nUser-Agent: probe/1\r\nAccept: */*\r\n\r\n");
  // Response headers come back as received, repeated names kept apart.
  http::Headers tests;
  for (const auto& h : r.headers)
    if (h.name == "X-Test" || h.name == "x-test") tests.push_back(h);
  EXPECT_EQ(tests, (http::Headers{{"X-Test", "one"}, {"x-test", "two"}}));
  EXPECT_EQ(r.http_version, 11);
  EXPECT_EQ(r.effective_url, base() + "/echo");
}

TEST(HttpRequest, CustomHostHeaderIsPassedThrough) {
  http::Client client;
  auto r = get_ok(client, R{.url = base() + "/echo", .headers = {{"Host", "abc.local"}}});
  EXPECT_EQ(r.body, "GET /echo HTTP/1.1\r\nHost: abc.local\r\n\r\n");
}

TEST(HttpRequest, BodiesOfEveryKind) {
  TempFile file("0123456789abcdef");
  auto shared = std::make_shared<const std::string>("shared bytes");
  struct Case {
    const char* name;
    std::string method;
    http::Body body;
    http::Headers headers;
    std::string expected;  // request as the server saw it, after the Host line
  };
  std::vector<Case> cases;
  cases.push_back({"memory", "POST", std::string("{\"a\":1}"), {{"Content-Type", "application/json"}},
                   "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}"});
  cases.push_back({"memory without type", "PUT", std::string("raw"), {}, "Content-Length: 3\r\n\r\nraw"});
  cases.push_back({"shared", "POST", shared, {}, "Content-Length: 12\r\n\r\nshared bytes"});
  cases.push_back({"file range", "PUT", http::FileRange{.path = file.path(), .offset = 3, .length = 5}, {},
                   "Content-Length: 5\r\n\r\n34567"});
  cases.push_back({"empty POST", "POST", std::monostate{}, {}, "Content-Length: 0\r\n\r\n"});
  cases.push_back({"DELETE without body", "DELETE", std::monostate{}, {}, "\r\n"});
  // The cases run in turn on one client, whose handle is kept between them:
  // nothing of one request (its header lines, method or body) reaches the next.
  cases.push_back({"header line", "GET", std::monostate{}, {{"X-A", "1"}}, "X-A: 1\r\n\r\n"});
  cases.push_back({"its value changed", "GET", std::monostate{}, {{"X-A", "2"}}, "X-A: 2\r\n\r\n"});
  cases.push_back({"a line more", "GET", std::monostate{}, {{"X-A", "2"}, {"X-B", "3"}},
                   "X-A: 2\r\nX-B: 3\r\n\r\n"});
  cases.push_back({"no lines", "GET", std::monostate{}, {}, "\r\n"});
  cases.push_back({"a body then", "POST", std::string("xyz"), {{"X-A", "4"}},
                   "X-A: 4\r\nContent-Length: 3\r\n\r\nxyz"});
  cases.push_back({"none after it", "GET", std::monostate{}, {{"X-A", "4"}}, "X-A: 4\r\n\r\n"});
  cases.push_back({"another method", "DELETE", std::monostate{}, {{"X-A", "4"}}, "X-A: 4\r\n\r\n"});
  cases.push_back({"back to GET", "GET", std::monostate{}, {{"X-A", "5"}}, "X-A: 5\r\n\r\n"});
  http::Client client;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get_ok(client, R{.method = c.method, .url = base() + "/echo", .headers = c.headers,
                                    .body = std::move(c.body)});
    EXPECT_EQ(r.body, c.method + " /echo HTTP/1.1\r\n" + host_header() + "\r\n" + c.expected);
  }
}

TEST(HttpRequest, FileRangeBeyondTheFileIsRefusedBeforeSending) {
  TempFile file("short");
  http::Client client;
  long long before = stats().requests;
  auto r = run(client.send(R{.method = "PUT", .url = base() + "/echo",
                                   .body = http::FileRange{.path = file.path(), .offset = 2, .length = 10}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Request);
  EXPECT_EQ(stats().requests, before);
}

namespace {
class Chunks : public http::BodySource {
 public:
  explicit Chunks(std::vector<std::string> parts, std::string fail = "")
      : parts_(std::move(parts)), fail_(std::move(fail)) {}
  rt::awaitable<std::expected<std::string, std::string>> next() override {
    co_await rt::sleep(1ms);  // really asynchronous
    if (i_ < parts_.size()) co_return parts_[i_++];
    if (!fail_.empty()) co_return std::unexpected(fail_);
    co_return std::string();
  }

 private:
  std::vector<std::string> parts_;
  std::string fail_;
  std::size_t i_ = 0;
};
}  // namespace

TEST(HttpRequest, StreamedRequestBodies) {
  http::Client client;
  auto sized = get_ok(client, R{.method = "POST", .url = base() + "/echo",
                                      .body = http::StreamBody{std::make_shared<Chunks>(
                                                                   std::vector<std::string>{"ab", "cd", "e"}),
                                                               5}});
  EXPECT_EQ(sized.body, "POST /echo HTTP/1.1\r\n" + host_header() + "\r\nContent-Length: 5\r\n\r\nabcde");
  auto chunked = get_ok(client, R{.method = "POST", .url = base() + "/echo",
                                        .body = http::StreamBody{std::make_shared<Chunks>(
                                                                     std::vector<std::string>{"ab", "cd"}),
                                                                 std::nullopt}});
  EXPECT_EQ(chunked.body,
            "POST /echo HTTP/1.1\r\n" + host_header() + "\r\nTransfer-Encoding: chunked\r\n\r\nabcd");
  auto failed = run(client.send(R{
      .method = "POST", .url = base() + "/echo",
      .body = http::StreamBody{std::make_shared<Chunks>(std::vector<std::string>{"ab"}, "disk gone"), 10}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Error::Kind::Request);
  EXPECT_EQ(failed.error().text, "disk gone");
  // A source that does not give exactly its announced length fails the
  // request rather than leave the server waiting or cut the body.
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{
           {"shorter", {"abc"}, "the request body source ended before the announced length"},
           {"longer", {"abcdefgh", "ijklmnop"}, "the request body source gave more than the announced length"}}) {
    SCOPED_TRACE(c.name);
    auto r = run(client.send(R{.method = "POST", .url = base() + "/echo",
                               .body = http::StreamBody{std::make_shared<Chunks>(c.parts), 10},
                               .timeout = 5s}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Request);
    EXPECT_EQ(r.error().text, c.text);
  }
}

TEST(HttpRequest, RefusedRequestsSendNothing) {
  struct Case {
    const char* name;
    R request;
  };
  std::vector<Case> cases = {
      {"line feed in value", R{.url = base() + "/echo", .headers = {{"X-A", "a\nInjected: 1"}}}},
      {"carriage return", R{.url = base() + "/echo", .headers = {{"X-A", "a\r"}}}},
      {"NUL", R{.url = base() + "/echo", .headers = {{"X-A", std::string("a\0b", 3)}}}},
      {"DEL", R{.url = base() + "/echo", .headers = {{"X-A", "\x7f"}}}},
      {"bad name", R{.url = base() + "/echo", .headers = {{"X A", "v"}}}},
      {"bad method", R{.method = "GET /x HTTP/1.1\r\n", .url = base() + "/echo"}},
  };
  http::Client client;
  long long before = stats().requests;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(client.send(std::move(c.request)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Request);
  }
  // Accepted bytes: tab, and everything from 128 up.
  auto ok = get_ok(client, R{.url = base() + "/echo", .headers = {{"X-A", "t\t\xc3\xa9\xff"}}});
  EXPECT_NE(ok.body.find("X-A: t\t\xc3\xa9\xff\r\n"), std::string::npos);
  EXPECT_EQ(stats().requests, before + 1);
}

// Values are checked a word at a time: a refused byte must be caught, and a
// tab or a byte next to the refused range let through, wherever it stands.
TEST(HttpRequest, HeaderValueBytesAreCheckedAtEveryPlace) {
  const std::pair<char, bool> bytes[] = {{'\n', false}, {'\r', false}, {'\0', false}, {'\x1f', false},
                                         {'\x7f', false}, {'\t', true}, {' ', true}, {'\x7e', true},
                                         {'\x80', true}, {'\xff', true}};
  for (std::size_t len = 1; len <= 20; ++len) {
    for (std::size_t at = 0; at < len; ++at) {
      for (auto [byte, ok] : bytes) {
        std::string value(len, 'v');
        value[at] = byte;
        SCOPED_TRACE(::testing::Message() << "len " << len << " at " << at << " byte " << int(byte));
        EXPECT_EQ(http::is_valid_header_value(value), ok);
        // A tab before a refused byte must not hide it.
        if (!ok && at > 0) {
          value[at - 1] = '\t';
          EXPECT_FALSE(http::is_valid_header_value(value));
        }
      }
    }
  }
}

TEST(HttpRedirects, TenAreFollowedTheEleventhIsRefused) {
  http::Client client;
  auto ten = get_ok(client, R{.url = base() + "/redirect/10"});
  EXPECT_EQ(ten.status, 200);
  EXPECT_EQ(ten.effective_url, base() + "/redirect/0");
  // Headers are those of the final answer only.
  EXPECT_FALSE(http::find_header(ten.headers, "Location"));

  auto eleven = run(client.send(R{.url = base() + "/redirect/11"}));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().kind, Error::Kind::Other);

  auto none = get_ok(client, R{.url = base() + "/redirect/1", .max_redirects = 0});
  EXPECT_EQ(none.status, 302);
  EXPECT_EQ(http::find_header(none.headers, "location"), "/redirect/0");
}

TEST(HttpRedirects, AuthorizationStaysWithItsOrigin) {
  http::Client client;
  R same{.url = base() + "/hop?to=/echo", .headers = {{"Authorization", "Bearer secret"}}};
  EXPECT_NE(get_ok(client, same).body.find("Authorization: Bearer secret"), std::string::npos);

  R other{.url = base() + "/hop?to=" + base("127.0.0.2") + "/echo",
                .headers = {{"Authorization", "Bearer secret"}, {"X-Keep", "1"}}};
  auto r = get_ok(client, other);
  EXPECT_EQ(r.effective_url, base("127.0.0.2") + "/echo");
  EXPECT_EQ(r.body.find("Authorization"), std::string::npos);
  EXPECT_NE(r.body.find("X-Keep: 1"), std::string::npos);
}

// 301, 302 and 303 turn any method but GET and HEAD into a GET without a
// body; 307 and 308 repeat the method and its body. The request must never
// reach the new location with its method kept and its body lost.
TEST(HttpRedirects, MethodAndBodyFollowTheRedirectCode) {
  TempFile file("0123456789");
  struct Case {
    int code;
    std::string method;
    http::Body body;
    std::string expected;  // the request as the new location saw it, after the Host line
  };
  const std::string typed = "Content-Type: text/plain\r\n";
  std::vector<Case> cases;
  for (int code : {301, 302, 303}) {
    for (const char* m : {"POST", "PUT", "PATCH", "DELETE"})
      cases.push_back({code, m, std::string("abc"), "GET /echo HTTP/1.1|X-Keep: 1\r\n\r\n"});
  }
  for (int code : {307, 308}) {
    for (const char* m : {"POST", "PUT", "PATCH", "DELETE"})
      cases.push_back({code, m, std::string("abc"),
                       std::string(m) + " /echo HTTP/1.1|" + typed + "X-Keep: 1\r\nContent-Length: 3\r\n\r\nabc"});
  }
  cases.push_back({308, "PUT", http::FileRange{.path = file.path(), .offset = 2, .length = 4},
                   "PUT /echo HTTP/1.1|" + typed + "X-Keep: 1\r\nContent-Length: 4\r\n\r\n2345"});
  cases.push_back({303, "DELETE", std::monostate{}, "GET /echo HTTP/1.1|X-Keep: 1\r\n\r\n"});
  cases.push_back({307, "DELETE", std::monostate{}, "DELETE /echo HTTP/1.1|" + typed + "X-Keep: 1\r\n\r\n"});
  http::Client client;
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.code << " " << c.method);
    auto r = get_ok(client, R{.method = c.method, .url = base() + "/hop?code=" + std::to_string(c.code) + "&to=/echo",
                              .headers = {{"Content-Type", "text/plain"}, {"X-Keep", "1"}},
                              .body = std::move(c.body)});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.effective_url, base() + "/echo");
    const auto bar = c.expected.find('|');
    EXPECT_EQ(r.body, c.expected.substr(0, bar) + "\r\n" + host_header() + "\r\n" + c.expected.substr(bar + 1));
  }

  // The count covers the whole chain, whichever method each hop has.
  auto ten = get_ok(client, R{.method = "PUT", .url = base() + "/hop?code=302&to=/redirect/9",
                              .body = std::string("abc")});
  EXPECT_EQ(ten.status, 200);
  auto eleven = run(client.send(R{.method = "PUT", .url = base() + "/hop?code=302&to=/redirect/10",
                                  .body = std::string("abc")}));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().kind, Error::Kind::Other);
  auto off = get_ok(client, R{.method = "PUT", .url = base() + "/hop?code=307&to=/echo",
                              .body = std::string("abc"), .max_redirects = 0});
  EXPECT_EQ(off.status, 307);
  // A streamed body cannot be sent twice: the redirect is the answer.
  auto streamed = get_ok(client, R{.method = "PUT", .url = base() + "/hop?code=307&to=/echo",
                                   .body = http::StreamBody{std::make_shared<Chunks>(std::vector<std::string>{"abc"}), 3}});
  EXPECT_EQ(streamed.status, 307);

  // Credentials stay with their origin, for every method.
  http::Client authed(http::ClientOptions{{{"Authorization", "Bearer default-secret"}}});
  auto cross = run(authed.send_streamed(R{.method = "PUT",
                                          .url = base() + "/hop?code=307&to=" + base("127.0.0.2") + "/echo",
                                          .headers = {{"Authorization", "Bearer own-secret"}, {"X-Keep", "1"}},
                                          .body = std::string("abc")}));
  ASSERT_TRUE(cross) << cross.error().full_text();
  EXPECT_EQ(cross->effective_url, base("127.0.0.2") + "/echo");
  auto seen = run(cross->read_all());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->find("secret"), std::string::npos) << *seen;
  EXPECT_NE(seen->find("X-Keep: 1\r\nContent-Length: 3\r\n\r\nabc"), std::string::npos) << *seen;
}

// A redirect's own body is read to its end and dropped as it comes: the
// hops of a streamed request never gather it.
TEST(HttpRedirects, ARedirectBodyIsDrainedWithoutBeingKept) {
#if !__has_include(<sanitizer/allocator_interface.h>)
  GTEST_SKIP() << "needs the sanitizer allocator's figure of the bytes in use";
#else
  constexpr std::size_t kBody = std::size_t{64} << 20;
  http::Client client;
  const std::size_t before = __sanitizer_get_current_allocated_bytes();
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak{before};
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak.load(), __sanitizer_get_current_allocated_bytes());
      std::this_thread::sleep_for(100us);
    }
  });
  auto r = run(client.send_streamed(R{.method = "PUT",
                                      .url = base() + "/hop?code=302&to=/echo&size=" + std::to_string(kBody),
                                      .body = std::string("abc")}));
  done = true;
  sampler.join();
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->effective_url, base() + "/echo");
  EXPECT_LT(peak.load() - before, kBody / 4) << "bytes in use rose by " << peak.load() - before;
#endif
}

TEST(HttpRedirects, OnlyHttpAndHttpsAreSpoken) {
  http::Client client;
  auto r = run(client.send(R{.url = base() + "/hop?to=file:///etc/passwd"}));
  ASSERT_FALSE(r);
  auto direct = run(client.send(R{.url = "ftp://127.0.0.1/x"}));
  ASSERT_FALSE(direct);
}

TEST(HttpFailures, TimeoutAndConnectFailureAreTold) {
  http::Client client;
  auto slow = run(client.send(R{.url = base() + "/hang", .timeout = 200ms}));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, Error::Kind::Timeout);
  EXPECT_TRUE(slow.error().is_timeout());

  // A sub-millisecond limit is a 1 ms limit, not "no limit".
  auto tiny = run(client.send(R{.url = base() + "/hang", .timeout = 1ns}));
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().kind, Error::Kind::Timeout);

  // A huge limit means none.
  auto huge = get_ok(client, R{.url = base() + "/echo", .timeout = std::chrono::nanoseconds::max()});
  EXPECT_EQ(huge.status, 200);

  const std::string url =
      "http://user:hunter2@127.0.0.1:" + std::to_string(closed_port()) + "/x?token=sekrit";
  auto refused = run(client.send(R{.url = url}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::Connect);
  EXPECT_TRUE(refused.error().is_connect());
  EXPECT_FALSE(refused.error().text.empty());
  const std::string text = refused.error().full_text();
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("sekrit"), std::string::npos) << text;
}

// The server reads the request whole on a kept connection and closes it
// unanswered. It may have acted on it: only a method safe to repeat goes out
// again on its own; any other gets the error a fresh connection gives, sent
// once, and its connection was still reused.
TEST(HttpFailures, AnUnansweredRequestOnAKeptConnectionIsResentOnlyWhenSafe) {
  TempFile file("0123456789");
  auto chunks = [] { return std::make_shared<Chunks>(std::vector<std::string>{"ab", "cd"}); };
  struct Case {
    const char* name;
    std::string method;
    std::function<http::Body()> body;
    long long sends;
  };
  const std::vector<Case> cases = {
      {"memory POST", "POST", [] { return std::string("{\"a\":1}"); }, 1},
      {"shared POST", "POST", [] { return std::make_shared<const std::string>("shared"); }, 1},
      {"empty POST", "POST", [] { return std::monostate{}; }, 1},
      {"file PUT", "PUT", [&] { return http::FileRange{.path = file.path(), .offset = 0, .length = 10}; }, 1},
      {"streamed PATCH", "PATCH", [&] { return http::StreamBody{chunks(), 4}; }, 1},
      {"chunked POST", "POST", [&] { return http::StreamBody{chunks(), std::nullopt}; }, 1},
      {"DELETE", "DELETE", [] { return std::monostate{}; }, 1},
      {"GET", "GET", [] { return std::monostate{}; }, 2},
      {"HEAD", "HEAD", [] { return std::monostate{}; }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fresh_before = stats().dropped;
    http::Client fresh;
    auto once = run(fresh.send(R{.method = c.method, .url = base() + "/drop", .body = c.body(), .timeout = 20s}));
    ASSERT_FALSE(once);
    EXPECT_EQ(stats().dropped, fresh_before + 1);

    http::Client client;
    const auto before = stats();
    get_ok(client, R{.method = c.method, .url = base() + "/echo", .body = c.body()});
    auto r = run(client.send(R{.method = c.method, .url = base() + "/drop", .body = c.body(), .timeout = 20s}));
    const auto after = stats();
    ASSERT_FALSE(r);
    EXPECT_EQ(after.dropped, before.dropped + c.sends);
    ASSERT_GT(after.conns.size(), before.conns.size());
    EXPECT_EQ(after.conns[before.conns.size()].requests, 2) << "the kept connection was not used";
    if (c.sends == 1) {
      EXPECT_EQ(r.error().full_text(), once.error().full_text());
      EXPECT_EQ(r.error().kind, once.error().kind);
    }
  }
}

TEST(HttpFailures, RedactUrl) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto c : {Case{"https://u:p@h.example/a/b?sig=1#f", "https://h.example/a/b"},
                 Case{"http://h:8080/p", "http://h:8080/p"}, Case{"http://h?x=1", "http://h"},
                 Case{"http://a@b@h/p@q", "http://h/p@q"}}) {
    EXPECT_EQ(http::redact_url(c.in), c.out) << c.in;
  }
}

TEST(HttpStreaming, BackPressureHoldsTheSenderAndTheWholeBodyArrives) {
  constexpr long long kSize = 64LL << 20;
  http::Client client;
  long long before = stats().streamed;
  auto total = run([&]() -> rt::awaitable<long long> {
    Request req("GET", base() + "/stream?size=" + std::to_string(kSize));
    auto resp = co_await client.send_streamed(std::move(req));
    if (!resp) co_return -1;
    EXPECT_EQ(resp->status, 200);
    auto first = co_await resp->next_chunk();
    if (!first || first->empty()) co_return -2;
    long long got = static_cast<long long>(first->size());
    // The consumer stalls: the sender stops once the buffers are full.
    long long last = -1;
    for (int i = 0; i < 100; ++i) {
      co_await rt::sleep(50ms);
      long long now = (co_await stats_async()).streamed - before;
      if (now == last) break;
      last = now;
    }
    EXPECT_LT(last, kSize / 4);
    for (;;) {
      auto chunk = co_await resp->next_chunk();
      if (!chunk) co_return -3;
      if (chunk->empty()) break;
      got += static_cast<long long>(chunk->size());
    }
    co_return got;
  }());
  EXPECT_EQ(total, kSize);
}

TEST(HttpStreaming, ReadAllOfAPausedStreamGivesTheRest) {
  constexpr long long kSize = 8LL << 20;
  http::Client client;
  auto sizes = run([&]() -> rt::awaitable<std::pair<long long, long long>> {
    Request req("GET", base() + "/stream?size=" + std::to_string(kSize));
    auto resp = co_await client.send_streamed(std::move(req));
    if (!resp) co_return std::pair{-1LL, -1LL};
    auto first = co_await resp->next_chunk();
    if (!first || first->empty()) co_return std::pair{-2LL, -2LL};
    EXPECT_EQ(first->find_first_not_of('x'), std::string::npos);
    // Long enough for the unread buffer to fill and the transfer to pause.
    co_await rt::sleep(100ms);
    auto rest = co_await resp->read_all();
    if (!rest) co_return std::pair{-3LL, -3LL};
    EXPECT_EQ(rest->find_first_not_of('x'), std::string::npos);
    auto after = co_await resp->next_chunk();
    EXPECT_TRUE(after && after->empty());
    co_return std::pair{static_cast<long long>(first->size()), static_cast<long long>(rest->size())};
  }());
  EXPECT_GT(sizes.first, 0);
  EXPECT_EQ(sizes.first + sizes.second, kSize);
}

// read_all(front): `front` bytes first, then the body, whether it was
// reserved whole from its length, partly read before, or empty.
TEST(HttpStreaming, ReadAllWithAFrontGivesThoseBytesThenTheBody) {
  struct Case {
    std::string path;
    long long size;
    bool first_chunk;  // read a piece before read_all
  } cases[] = {
      {"/stream?size=9437187", 9437187, false},
      {"/stream?size=8388608", 8388608, true},
      {"/stream?size=5", 5, false},
      {"/status/204", 0, false},
  };
  http::Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = run([&]() -> rt::awaitable<std::pair<long long, long long>> {
      auto resp = co_await client.send_streamed(Request("GET", base() + c.path));
      if (!resp) co_return std::pair{-1LL, -1LL};
      long long before = 0;
      if (c.first_chunk) {
        auto first = co_await resp->next_chunk();
        if (!first) co_return std::pair{-2LL, -2LL};
        before = static_cast<long long>(first->size());
      }
      auto rest = co_await resp->read_all(32);
      if (!rest || rest->size() < 32) co_return std::pair{-3LL, -3LL};
      const auto body = std::string_view(*rest).substr(32);
      EXPECT_EQ(body.find_first_not_of('x'), std::string_view::npos);
      co_return std::pair{before, static_cast<long long>(body.size())};
    }());
    EXPECT_GE(got.first, 0);
    EXPECT_EQ(got.first + got.second, c.size);
  }
}

TEST(BodyMemory, MoveBytesKeepsEveryByteWhateverTheOffsets) {
  struct Case {
    std::size_t from_offset, to_offset, size;
  };
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Page moves need a few pages past the first boundary; smaller sizes copy.
  for (auto c : {Case{16, 48, (5 << 20) + 3}, Case{48, 16, (5 << 20) + 3}, Case{0, 0, 6 << 20},
                 Case{page - 1, 1, (5 << 20) + 1}, Case{1, page - 1, 5 << 20},
                 Case{100, 100, (4 << 20) + 7}, Case{16, 48, (1 << 20) + 5}}) {
    const std::size_t span = c.size + 3 * page;
    void* a = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void* b = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(a, MAP_FAILED);
    ASSERT_NE(b, MAP_FAILED);
    char* from = static_cast<char*>(a) + page + c.from_offset;
    char* to = static_cast<char*>(b) + page + c.to_offset;
    for (std::size_t i = 0; i < c.size; ++i) from[i] = static_cast<char>(i % 251 + 1);
    // Bytes around the target stay as they were.
    to[-1] = 'L';
    to[c.size] = 'R';
    http::move_bytes(to, from, c.size);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < c.size; ++i) wrong += to[i] != static_cast<char>(i % 251 + 1);
    EXPECT_EQ(wrong, 0u) << c.from_offset << " " << c.to_offset << " " << c.size;
    EXPECT_EQ(to[-1], 'L');
    EXPECT_EQ(to[c.size], 'R');
    ::munmap(a, span);
    ::munmap(b, span);
  }
}

TEST(BodyMemory, PrefaultAheadKeepsTheWritersBytesAndStopsForGood) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::size_t kSize = 48 << 20;
  void* a = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(a, MAP_FAILED);
  char* buf = static_cast<char*>(a);
  auto resident = [&] {
    std::vector<unsigned char> in(kSize / page);
    EXPECT_EQ(::mincore(buf, kSize, in.data()), 0);
    std::size_t n = 0;
    for (unsigned char c : in) n += c & 1;
    return n;
  };
  {
    http::PrefaultAhead ahead(buf, kSize / 2, 8 << 20);
    // The writer fills the first half in pieces while the pages ahead are mapped.
    for (std::size_t at = 0; at < kSize / 2; at += 300000) {
      const std::size_t k = std::min<std::size_t>(300000, kSize / 2 - at);
      for (std::size_t i = at; i < at + k; ++i) buf[i] = static_cast<char>(i % 253 + 1);
      ahead.advance(at + k);
    }
    ahead.stop();
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < kSize / 2; ++i) wrong += buf[i] != static_cast<char>(i % 253 + 1);
    EXPECT_EQ(wrong, 0u);
  }
  // Nothing past the buffer it was given, and nothing once stopped.
  EXPECT_LE(resident(), kSize / 2 / page + 1);
  {
    http::PrefaultAhead ahead(buf + kSize / 2, kSize / 2, kSize / 2);
    ahead.advance(0);
    ahead.stop();
    const std::size_t after_stop = resident();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(resident(), after_stop);
  }
  ::munmap(a, kSize);
}

TEST(HttpStreaming, CutBodyIsAnError) {
  http::Client client;
  auto r = run([&]() -> rt::awaitable<std::expected<std::string, Error>> {
    Request req("GET", base() + "/cut");
    auto resp = co_await client.send_streamed(std::move(req));
    if (!resp) co_return std::unexpected(resp.error());
    co_return co_await resp->read_all();
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Other);
  auto whole = run(client.send(R{.url = base() + "/cut"}));
  ASSERT_FALSE(whole);
}

TEST(HttpCancel, CancellingAnInFlightRequestClosesItsConnection) {
  http::Client client;
  auto before = stats().conns.size();
  rt::CancelHandle cancel;
  // Cancelled and awaited on every path out of this frame, so the callback
  // never finds the promise gone.
  auto outcome = std::make_shared<std::promise<std::string>>();
  auto ended = outcome->get_future();
  rt::spawn(
      client.send(R{.url = base() + "/hang"}),
      [outcome](std::expected<std::expected<http::Response, Error>, rt::TaskError> r) {
        if (!r) {
          outcome->set_value(r.error().kind == rt::TaskError::Kind::Cancelled ? "cancelled" : "task failed");
        } else if (!*r) {
          outcome->set_value((*r).error().kind == Error::Kind::Cancelled ? "cancelled" : (*r).error().text);
        } else {
          outcome->set_value("answered");
        }
      },
      cancel);
  const bool open = eventually([&] {
    auto s = stats();
    return s.conns.size() > before && s.conns.back().open && s.conns.back().requests == 1;
  });
  EXPECT_TRUE(open);
  cancel.cancel();
  EXPECT_EQ(ended.get(), "cancelled");
  if (!open) return;
  EXPECT_TRUE(eventually([&] { return !stats().conns.at(before).open; }));
}

TEST(HttpCancel, DroppingAStreamClosesItsConnection) {
  http::Client client;
  auto before = stats().conns.size();
  run([&]() -> rt::awaitable<void> {
    Request req("GET", base() + "/stream?size=100000000");
    auto resp = co_await client.send_streamed(std::move(req));
    EXPECT_TRUE(resp);
    if (resp) {
      auto chunk = co_await resp->next_chunk();
      EXPECT_TRUE(chunk && !chunk->empty());
    }
  }());
  EXPECT_TRUE(eventually([&] {
    auto s = stats();
    return s.conns.size() > before && !s.conns.at(before).open;
  }));
}

TEST(HttpPool, ConcurrentRequestsShareOnePool) {
  http::Client client;
  constexpr int kCount = 24;
  std::atomic<int> ok{0};
  std::promise<void> all;
  std::atomic<int> left{kCount};
  for (int i = 0; i < kCount; ++i) {
    rt::spawn(client.send(R{.url = base() + "/echo", .headers = {{"X-N", std::to_string(i)}}}),
              [&, i](std::expected<std::expected<http::Response, Error>, rt::TaskError> r) {
                if (r && *r && (**r).body.find("X-N: " + std::to_string(i) + "\r\n") != std::string::npos)
                  ++ok;
                if (--left == 0) all.set_value();
              });
  }
  all.get_future().get();
  EXPECT_EQ(ok.load(), kCount);
}

TEST(HttpPool, SequentialRequestsReuseTheConnection) {
  http::Client client;
  auto before = stats().conns.size();
  get_ok(client, R{.url = base() + "/echo"});
  http::Client copy = client;  // copies share the pool
  get_ok(copy, R{.url = base() + "/echo"});
  auto after = stats();
  ASSERT_EQ(after.conns.size(), before + 1);
  EXPECT_EQ(after.conns.back().requests, 2);

  // Spawned one after another, they share one connection of their own.
  for (int i = 0; i < 2; ++i) {
    std::promise<bool> done;
    rt::spawn(client.send(R{.url = base() + "/echo"}),
              [&](std::expected<std::expected<http::Response, Error>, rt::TaskError> r) {
                done.set_value(r && *r && (**r).status == 200);
              });
    ASSERT_TRUE(done.get_future().get());
  }
  auto spawned = stats();
  ASSERT_EQ(spawned.conns.size(), before + 2);
  EXPECT_EQ(spawned.conns.back().requests, 2);
}

// A blocking call's requests run on the calling thread, over connections of
// that thread's own.
TEST(HttpCallerThread, ItsConnectionsCloseWhenTheThreadEnds) {
  http::Client client;
  auto before = stats().conns.size();
  std::thread([&] {
    get_ok(client, R{.url = base() + "/echo"});
    get_ok(client, R{.url = base() + "/echo"});
  }).join();
  EXPECT_TRUE(eventually([&] {
    auto s = stats();
    return s.conns.size() == before + 1 && s.conns.back().requests == 2 && !s.conns.back().open;
  }));
}

TEST(HttpCallerThread, AClientsConnectionsCloseWhenItIsGone) {
  // Asked from another thread, so that no request of this one tidies up.
  auto stats_elsewhere = [] {
    Stats s;
    std::thread([&] { s = stats(); }).join();
    return s;
  };
  auto open_one = [&](http::Client& c) {
    auto before = stats_elsewhere().conns.size();
    get_ok(c, R{.url = base() + "/echo"});
    auto s = stats_elsewhere();
    for (auto i = before; i < s.conns.size(); ++i) {
      if (s.conns[i].open && s.conns[i].requests == 1) return s.conns[i].id;
    }
    return -1;
  };
  auto closed = [](const Stats& s, int id) {
    for (const auto& c : s.conns) {
      if (c.id == id) return !c.open;
    }
    return false;
  };

  // Dropped on the thread that used it: at once.
  std::optional<http::Client> client(std::in_place);
  int id = open_one(*client);
  ASSERT_GE(id, 0);
  client.reset();
  EXPECT_TRUE(eventually([&] { return closed(stats_elsewhere(), id); }));

  // Dropped elsewhere: at the using thread's next request (stats() is one).
  client.emplace();
  id = open_one(*client);
  ASSERT_GE(id, 0);
  std::thread([&] { client.reset(); }).join();
  EXPECT_TRUE(eventually([&] { return closed(stats(), id); }));
}

TEST(HttpCallerThread, AStreamReadOutsideItsBlockingCallFails) {
  http::Client client;
  auto before = stats().conns.size();
  auto resp = run(client.send_streamed(R{.url = base() + "/stream?size=10000000"}));
  ASSERT_TRUE(resp);
  std::promise<std::string> outcome;
  auto read = [](http::StreamedResponse* r) -> rt::awaitable<std::expected<std::string, Error>> {
    co_return co_await r->read_all();
  };
  rt::spawn(read(&*resp), [&](std::expected<std::expected<std::string, Error>, rt::TaskError> r) {
    outcome.set_value(!r ? "task failed" : *r ? "read" : (*r).error().text);
  });
  EXPECT_EQ(outcome.get_future().get(), "a response streamed in a blocking call is read outside that call");
  // Dropped, it still ends its transfer (at this thread's next call).
  { auto dropped = std::move(*resp); }
  EXPECT_TRUE(eventually([&] {
    auto s = stats();
    return s.conns.size() > before && !s.conns.at(before).open;
  }));
}

TEST(HttpCallerThread, AForkedChildMakesItsOwnConnections) {
  http::Client client;
  get_ok(client, R{.url = base() + "/echo"});
  const auto before = stats().conns.size();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child must not touch the parent's descriptors or epoll instance.
    bool ok = false;
    try {
      ok = get_ok(client, R{.url = base() + "/echo"}).status == 200;
    } catch (...) {
    }
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent's pooled connection still serves it.
  get_ok(client, R{.url = base() + "/echo"});
  auto after = stats();
  ASSERT_EQ(after.conns.size(), before + 1);  // the child's own
  int most = 0;
  for (const auto& c : after.conns) most = std::max(most, c.requests);
  EXPECT_GE(most, 2);
}


namespace {
// A loopback listener whose accept queue is full: a further connect to it
// stays in progress (the kernel drops its SYN), so a request to it can be
// cut short while curl is still connecting.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listener");
    port_ = ntohs(a.sin_port);
    // Fill the queue until a connect no longer completes.
    for (int i = 0; i < 8; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers_.push_back(c);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 200) == 0) return;
    }
    throw std::runtime_error("the accept queue never filled");
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// The file a descriptor number stands for now.
std::pair<dev_t, ino_t> identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}
}  // namespace

// curl closes a socket it is still connecting on by itself, without the
// close callback; the engine must not close that number again later, when
// it may belong to someone else.
TEST(HttpCancel, AConnectCutShortLeavesTheReusedNumberAlone) {
  FullListener listener;
  struct Case {
    const char* what;
    bool cancel;  // else the request's own time limit ends it
  } cases[] = {{"time limit", false}, {"cancelled", true}};
  for (const auto& c : cases) {
    std::optional<http::Client> client(std::in_place);
    rt::CancelHandle cancel;
    std::thread canceller;
    if (c.cancel)
      canceller = std::thread([cancel] {
        std::this_thread::sleep_for(150ms);
        cancel.cancel();
      });
    std::optional<std::chrono::nanoseconds> limit;
    if (!c.cancel) limit = 150ms;
    auto r = rt::block_on(client->send(R{.url = listener.url(), .timeout = limit}), cancel);
    if (canceller.joinable()) canceller.join();
    if (c.cancel) {
      EXPECT_TRUE(!r || !*r) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what;
      ASSERT_FALSE(*r) << c.what;
      EXPECT_EQ(r->error().kind, Error::Kind::Timeout) << c.what;
    }
    // The lowest free number: the one the engine's socket had.
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(probe, 0);
    const auto before = identity_of(probe);
    client.reset();  // its lanes and their sockets go on this thread
    EXPECT_EQ(identity_of(probe), before) << c.what << ": descriptor " << probe << " was closed by the engine";
    ::close(probe);
  }
}
