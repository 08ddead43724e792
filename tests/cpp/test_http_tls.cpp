#include "test_paths.h"
#include "foundation/http/http_client.h"
#include "foundation/http/websocket.h"
#include "test_http_support.h"
#include "tls_cases.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <thread>

namespace cloud::http {
extern const char kRootCertificatesPem[];
extern const int kRootCertificateCount;
}  // namespace cloud::http

using namespace cloud;

namespace {
const std::string kTlsDir = std::string(CLOUD_SDK_SOURCE_DIR) + "/tests/data/tls";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// True in the test build configured with the test root as its extra root.
bool embeds_test_root() {
  std::string pem = read_file(kTlsDir + "/ca.pem");
  auto begin = pem.find('\n');
  auto end = pem.find("-----END");
  std::string body = pem.substr(begin + 1, end - begin - 1);
  return std::string_view(http::kRootCertificatesPem).find(body) != std::string_view::npos;
}

cloud::testing::ChildServer& tls_server() {
  static cloud::testing::ChildServer server({CLOUD_SDK_PYTHON, std::string(CLOUD_SDK_SOURCE_DIR) + "/tests/cpp/test_http_tls_server.py"});
  return server;
}
}  // namespace

TEST(HttpTls, OnlyTheEmbeddedRootsAreTrusted) {
  EXPECT_GT(http::kRootCertificateCount, 100);
  // The operating system's own mechanism names the test root; it must not count.
  setenv("SSL_CERT_FILE", (kTlsDir + "/ca.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", kTlsDir.c_str(), 1);
  const std::string url = "https://127.0.0.1:" + std::to_string(tls_server().port()) + "/";
  http::Client client;
  auto h2 = cloud::testing::run(client.send(http::Request("GET", url)));
  if (!embeds_test_root()) {
    ASSERT_FALSE(h2) << "a root the process was only told about through SSL_CERT_FILE was trusted";
    EXPECT_EQ(h2.error().kind, http::Error::Kind::Other) << h2.error().full_text();
    return;
  }
  ASSERT_TRUE(h2) << h2.error().full_text();
  EXPECT_EQ(h2->status, 200);
  EXPECT_EQ(h2->http_version, 20);
  EXPECT_EQ(h2->body, "2");

  http::Request old("GET", url);
  old.http_version = http::HttpVersionPolicy::Http1;
  auto h1 = cloud::testing::run(client.send(std::move(old)));
  ASSERT_TRUE(h1) << h1.error().full_text();
  EXPECT_EQ(h1->http_version, 11);
  EXPECT_EQ(h1->body, "1.1");
}

namespace {
// An HTTP proxy on loopback that tunnels one CONNECT at a time to 127.0.0.1.
class ConnectProxy {
 public:
  ConnectProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listener_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~ConnectProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      // "CONNECT 127.0.0.1:PORT HTTP/1.1"
      const auto colon = head.find(':');
      const int target_port = head.starts_with("CONNECT ") && colon != std::string::npos
                                  ? std::atoi(head.c_str() + colon + 1)
                                  : 0;
      int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in t{};
      t.sin_family = AF_INET;
      t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      t.sin_port = htons(static_cast<std::uint16_t>(target_port));
      if (target_port == 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
        ::close(upstream);
        ::close(client);
        continue;
      }
      const std::string ok = "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n";
      ::send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
      pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      for (bool open = true; open;) {
        if (::poll(fds, 2, 5000) <= 0) break;
        for (int i = 0; i < 2 && open; ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
          if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) open = false;
        }
      }
      ::close(upstream);
      ::close(client);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Sets an environment variable for one scope, then restores it.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};
}  // namespace

// Through a proxy from the standard environment variables, the answer is the
// server's, not the proxy's reply to the tunnel request.
TEST(HttpTls, AProxiedAnswerIsTheServersOwn) {
  if (!embeds_test_root()) GTEST_SKIP() << "needs the build that trusts the test root";
  setenv("SSL_CERT_FILE", (kTlsDir + "/ca.pem").c_str(), 1);
  ConnectProxy proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  EnvVar https_proxy("https_proxy", proxy_url.c_str());
  EnvVar no_proxy("no_proxy", nullptr);
  EnvVar no_proxy_upper("NO_PROXY", nullptr);
  const std::string url = "https://127.0.0.1:" + std::to_string(tls_server().port()) + "/status/418";
  http::Client client;
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    http::Request req("GET", url);
    req.http_version = http::HttpVersionPolicy::Http1;
    int status = 0;
    http::Headers headers;
    std::string body;
    if (streamed) {
      auto r = cloud::testing::run(client.send_streamed(std::move(req)));
      ASSERT_TRUE(r) << r.error().full_text();
      status = r->status;
      headers = r->headers;
      auto rest = cloud::testing::run(r->read_all());
      ASSERT_TRUE(rest) << rest.error().full_text();
      body = *rest;
    } else {
      auto r = cloud::testing::run(client.send(std::move(req)));
      ASSERT_TRUE(r) << r.error().full_text();
      status = r->status;
      headers = r->headers;
      body = r->body;
    }
    EXPECT_EQ(status, 418);
    EXPECT_EQ(http::find_header(headers, "content-length"), "3");
    EXPECT_FALSE(http::find_header(headers, "proxy-agent"));
    EXPECT_EQ(body, "1.1");
  }
}

namespace {
// Set in a child that exits with requests in flight on purpose: what they
// hold then is no leak.
bool g_exiting_with_requests = false;
}  // namespace

// Asked by the leak checker of sanitizer builds when the process ends.
extern "C" int __lsan_is_turned_off() { return g_exiting_with_requests ? 1 : 0; }

namespace {
// One echo over a WebSocket to the TLS server as `host`; the connect's error
// when there is one.
std::optional<ws::Error> websocket_echo(const std::string& host) {
  ws::ConnectOptions o;
  o.tls = true;
  o.host = host;
  o.port = static_cast<std::uint16_t>(tls_server().port());
  o.target = "/echo";
  o.host_header = host + ":" + std::to_string(o.port);
  auto conn = cloud::testing::run(ws::Connection::connect(std::move(o)));
  if (!conn) return conn.error();
  const std::vector<std::uint8_t> payload = {1, 2, 3, 250};
  auto sent = cloud::testing::run((*conn)->send(ws::Opcode::Binary, payload));
  EXPECT_TRUE(sent) << sent.error().text;
  auto back = cloud::testing::run((*conn)->read(std::nullopt));
  EXPECT_TRUE(back) << back.error().text;
  if (back) {
    EXPECT_EQ(back->kind, ws::Opcode::Binary);
    EXPECT_EQ(back->payload, payload);
  }
  return std::nullopt;
}
}  // namespace

// Kept before the exit test below: its forked children end the server.
// The desktop tunnel's TLS: the embedded roots and nothing else, the host name
// checked (an address against the certificate's IP entries, a name sent as
// SNI and checked against its DNS entries).
TEST(HttpTls, WebSocketTrustsOnlyTheEmbeddedRoots) {
  setenv("SSL_CERT_FILE", (kTlsDir + "/ca.pem").c_str(), 1);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto failed = websocket_echo(host);
    if (embeds_test_root()) {
      EXPECT_FALSE(failed) << failed->text;
    } else {
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->kind, ws::Error::Kind::Io) << failed->text;
    }
  }
}

namespace {
namespace tls = cloud::testing::tls;

// One request through the engine; the answer must be the server's 401.
std::optional<std::string> engine_exchange(const std::string& url) {
  http::Client client;
  http::Request req("GET", url);
  req.timeout = std::chrono::seconds(10);
  auto r = cloud::testing::run(client.send(std::move(req)));
  if (!r) return r.error().full_text();
  if (r->status != 401) return "status " + std::to_string(r->status);
  return std::nullopt;
}
}  // namespace

// Every certificate case, the protocol versions and the renegotiation, by
// the engine's own connection.
TEST(HttpTls, EveryCertificateCaseByTheEngine) {
  if (!embeds_test_root()) GTEST_SKIP() << "needs the build that trusts the test roots";
  tls::run_cases([](const std::string& host, int port) {
    return engine_exchange("https://" + host + ":" + std::to_string(port) + "/");
  });
}

// The same cases presented by an https proxy: its certificate is held to the
// proxy's name, the server's behind it to the server's.
TEST(HttpTls, EveryCertificateCaseByAnHttpsProxy) {
  if (!embeds_test_root()) GTEST_SKIP() << "needs the build that trusts the test roots";
  // The server at an address the proxy is not at (the proxy tunnels to
  // 127.0.0.1 whatever the address asked for): each end is held to its own.
  tls::Spec server = tls::good();
  server.sans = {{tls::San::Ip, "127.0.0.2"}};
  tls::Server origin(tls::served(tls::issue(server, &tls::issuing_root())));
  EnvVar no_proxy("no_proxy", nullptr);
  EnvVar no_proxy_upper("NO_PROXY", nullptr);
  const std::string url = "https://127.0.0.2:" + std::to_string(origin.port()) + "/";
  tls::run_cases(
      [&](const std::string& host, int port) {
        const std::string proxy = "https://" + host + ":" + std::to_string(port);
        EnvVar https_proxy("https_proxy", proxy.c_str());
        return engine_exchange(url);
      },
      true);
}

// The same cases by the WebSocket tunnel.
TEST(HttpTls, EveryCertificateCaseByTheTunnel) {
  if (!embeds_test_root()) GTEST_SKIP() << "needs the build that trusts the test roots";
  tls::run_cases([](const std::string& host, int port) -> std::optional<std::string> {
    ws::ConnectOptions o;
    o.tls = true;
    o.host = host;
    o.port = static_cast<std::uint16_t>(port);
    o.target = "/";
    o.host_header = host + ":" + std::to_string(port);
    auto conn = cloud::testing::run(ws::Connection::connect(std::move(o)));
    if (!conn) return conn.error().text;
    return std::nullopt;
  });
}

// A host name's final dot, by both roads: one is dropped before the name is
// checked and sent by SNI; a name of only a dot, or with two final dots,
// names no host and is refused before any certificate is looked at.
TEST(HttpTls, AFinalDotIsDroppedAndANameOfDotsAloneOrTwoFinalDotsIsRefused) {
  if (!embeds_test_root()) GTEST_SKIP() << "needs the build that trusts the test roots";
  tls::Server server(tls::from_root("", {{tls::San::Dns, "api.example.test"}}));
  const std::string port = std::to_string(server.port());
  auto tunnel = [&](const std::string& host) -> std::optional<std::string> {
    ws::ConnectOptions o;
    o.tls = true;
    o.host = host;
    o.port = static_cast<std::uint16_t>(server.port());
    o.target = "/";
    o.host_header = host + ":" + port;
    auto conn = cloud::testing::run(ws::Connection::connect(std::move(o)));
    if (!conn) return conn.error().text;
    return std::nullopt;
  };
  struct Case {
    std::string host;
    std::optional<std::string> refusal;  // none: taken
  };
  for (const Case& c : std::vector<Case>{{"api.example.test.", std::nullopt},
                                         {"api.example.test..", "invalid TLS server name `api.example.test..`"},
                                         {".", "invalid TLS server name `.`"}}) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(engine_exchange("https://" + c.host + ":" + port + "/"), c.refusal);
    if (!c.refusal) {
      EXPECT_EQ(server.server_name(), "api.example.test");
    }
    EXPECT_EQ(tunnel(c.host), c.refusal);
    if (!c.refusal) {
      EXPECT_EQ(server.server_name(), "api.example.test");
    }
  }
}

namespace {
// Requests to `url`, one after the other, for as long as the process runs.
rt::awaitable<void> request_forever(const http::Client& client, std::string url) {
  for (;;) (void)co_await client.send(http::Request("GET", url));
}
}  // namespace

// A process that exits while TLS requests run on the runtime's workers and on
// threads of their own ends normally: the TLS library frees its global state
// in an exit handler, and nothing may be inside it then.
TEST(HttpTls, ProcessExitWithRequestsInFlight) {
#if defined(__SANITIZE_THREAD__)
  // Its cases share one process there, so the fork is of a threaded process.
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a threaded fork";
#endif
  const std::string url = "https://127.0.0.1:" + std::to_string(tls_server().port()) + "/";
  for (int run = 0; run < 100; ++run) {
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      auto* client = new http::Client();  // still in use while the process exits
      for (int i = 0; i < 16; ++i) rt::spawn(request_forever(*client, url), [](auto) {});
      for (int i = 0; i < 4; ++i) {
        std::thread([client, url] { (void)rt::block_on(request_forever(*client, url)); }).detach();
      }
      ::usleep(static_cast<useconds_t>(100000 + 7000 * (run % 10)));
      g_exiting_with_requests = true;
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "run " << run << ": the process ended with status " << status;
  }
}
