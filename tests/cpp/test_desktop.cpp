// What of the desktop has no Python surface of its own: the tunnel URL and
// headers, the WebSocket accept key, refused connects, the RFB value helpers,
// and the framebuffer as a server's updates resize it and draw on it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "child_process.h"
#include "core_waits.h"
#include "foundation/codec/png.h"
#include "foundation/http/websocket.h"
#include "core/http_transport.h"
#include "desktop/desktop_session.h"
#include "desktop/desktop_tunnel.h"
#include "test_http_support.h"

using namespace cloud;
using sdk::ClientError;
using sdk::ErrorVariant;

namespace {

sdk::HttpTransport transport(std::string base, std::optional<std::string> key = std::nullopt) {
  sdk::HttpTransportConfig config(std::move(base));
  if (key) config = std::move(config).with_api_key(*key);
  auto t = sdk::build_http_transport(std::move(config));
  if (!t) throw std::runtime_error(t.error().display());
  return std::move(*t);
}

std::string message_of(const ClientError& e) { return e.message() ? *e.message() : e.display(); }

}  // namespace

TEST(WebSocket, AcceptKeyOfRfc6455) {
  EXPECT_EQ(ws::accept_key_for("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(DesktopTunnel, UrlFromTheProxyBase) {
  struct Case {
    const char* base;
    bool tls;
    const char* url;
    const char* host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"https://proxy.example", true, "wss://proxy.example/api/v1/tunnels/tcp?port=5901", "proxy.example", 443},
      {"https://proxy.example:443", true, "wss://proxy.example/api/v1/tunnels/tcp?port=5901", "proxy.example", 443},
      {"https://proxy.example:8443", true, "wss://proxy.example:8443/api/v1/tunnels/tcp?port=5901",
       "proxy.example", 8443},
      {"http://proxy.example:8080", false, "ws://proxy.example:8080/api/v1/tunnels/tcp?port=5901",
       "proxy.example", 8080},
      {"http://proxy.example:443", false, "ws://proxy.example:443/api/v1/tunnels/tcp?port=5901", "proxy.example",
       443},
      {"http://proxy.example:80", false, "ws://proxy.example/api/v1/tunnels/tcp?port=5901", "proxy.example", 80},
      // Only "https" maps to "wss".
      {"wss://proxy.example", false, "ws://proxy.example/api/v1/tunnels/tcp?port=5901", "proxy.example", 80},
      // A path prefix and a query are replaced.
      {"http://127.0.0.1:9000/prefix/x?a=1", false, "ws://127.0.0.1:9000/api/v1/tunnels/tcp?port=5901",
       "127.0.0.1", 9000},
      {"http://[::1]:7000", false, "ws://[::1]:7000/api/v1/tunnels/tcp?port=5901", "::1", 7000},
      {"file://server/share", false, "ws://server/api/v1/tunnels/tcp?port=5901", "server", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto t = sdk::desktop_tunnel_target(transport(c.base), std::nullopt, std::nullopt, 5901);
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_EQ(t->tls, c.tls);
    EXPECT_EQ(t->url, c.url);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->target, "/api/v1/tunnels/tcp?port=5901");
  }
}

TEST(DesktopTunnel, BaseUrlsThatCannotBecomeWebSocketUrls) {
  struct Case {
    const char* base;
    const char* message;
  };
  const Case cases[] = {
      {"mailto:someone@example.com", "failed to convert proxy URL to websocket URL"},
      {"custom://proxy.example", "failed to convert proxy URL to websocket URL"},
      {"file:///tmp/x", "failed to convert proxy URL to websocket URL"},
      {"not a url", "invalid sandbox proxy base URL `not a url`: "},
      // The userinfo of the URL stays out of the text.
      {"http://user:pa55@[zz]/", "invalid sandbox proxy base URL `http://***@[zz]/`: "},
      {"http://user:pa/55@[zz]/", "invalid sandbox proxy base URL `http://***@[zz]/`: "},
      {"user://u:pa55@[zz]/", "invalid sandbox proxy base URL `user://***@[zz]/`: "},
      {"TOKEN@[zz]/", "invalid sandbox proxy base URL `***@[zz]/`: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto t = sdk::desktop_tunnel_target(transport(c.base), std::nullopt, std::nullopt, 1);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().variant(), ErrorVariant::Client);
    EXPECT_EQ(message_of(t.error()).rfind(c.message, 0), 0u) << message_of(t.error());
  }
}

TEST(DesktopTunnel, HeadersAndRouting) {
  auto loopback = sdk::desktop_tunnel_target(transport("http://127.0.0.1:9", "k"), "sbx.local", std::nullopt, 1);
  ASSERT_TRUE(loopback);
  std::vector<std::pair<std::string, std::string>> want = {{"Authorization", "Bearer k"},
                                                           {"Host", "sbx.local"}};
  EXPECT_EQ(loopback->headers, want);
  EXPECT_EQ(loopback->host_header, "127.0.0.1:9");

  auto remote = sdk::desktop_tunnel_target(transport("https://p.example"), std::nullopt, "sbx-1", 1);
  ASSERT_TRUE(remote);
  want = {{"x-quillmarsh-sandbox-id", "sbx-1"}};
  EXPECT_EQ(remote->headers, want);
  EXPECT_EQ(remote->host_header, "p.example");

  for (auto [host, id] : {std::pair<const char*, const char*>{"a\nb", nullptr}, {nullptr, "sbx\r"},
                          {"x\x7f", "ok"}}) {
    auto bad = sdk::desktop_tunnel_target(transport("http://127.0.0.1:9"),
                                          host ? std::optional<std::string>(host) : std::nullopt,
                                          id ? std::optional<std::string>(id) : std::nullopt, 1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().variant(), ErrorVariant::InvalidHeaderValue);
    EXPECT_EQ(bad.error().display(), "Invalid header value: failed to parse header value");
  }
  // A tab is allowed.
  EXPECT_TRUE(sdk::desktop_tunnel_target(transport("http://127.0.0.1:9"), "a\tb", std::nullopt, 1));
}

TEST(DesktopTunnel, RefusedConnectIsAnIoError) {
  const int port = cloud::testing::closed_loopback_port();
  auto t = cloud::testing::run(sdk::DesktopTunnel::connect(
      transport("http://127.0.0.1:" + std::to_string(port)), "sbx.local", std::nullopt, 5901));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().variant(), ErrorVariant::Io);
  EXPECT_EQ(t.error().display(), "Connection refused (os error 111)");
}

TEST(DesktopTunnel, NonAsciiHeaderValueNamesTheHeaderOnly) {
  auto t = cloud::testing::run(sdk::DesktopTunnel::connect(transport("http://127.0.0.1:1", "kéy"), std::nullopt,
                                                    std::nullopt, 5901));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().variant(), ErrorVariant::Client);
  EXPECT_EQ(t.error().display().rfind("Client error: desktop tunnel websocket error: ", 0), 0u);
  EXPECT_NE(t.error().display().find("authorization"), std::string::npos);
  EXPECT_EQ(t.error().display().find("k\xc3\xa9y"), std::string::npos);
}

namespace {

// Makes this (forked) process's host-name lookups stall: in a mount
// namespace of its own, the only name server is a UDP socket on a loopback
// address of this process's own that never answers, and "stalled.test" is
// in no hosts file while "answered.test" is. An empty text when done, else
// why not. (A network namespace would be tidier, but making and dropping
// many of them, as repeated runs do, can stall the kernel for seconds.)
std::string stall_name_lookups(const std::string& dir) {
  if (::unshare(CLONE_NEWNS) != 0) return "unshare: " + std::string(std::strerror(errno));
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mount private";
  const int dns = ::socket(AF_INET, SOCK_DGRAM, 0);  // left open, never read
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  std::string address;
  for (unsigned n = static_cast<unsigned>(::getpid());; ++n) {
    address = "127.53." + std::to_string((n >> 8) & 255) + "." + std::to_string(1 + n % 254);
    ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    if (::bind(dns, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) break;
    if (errno != EADDRINUSE) return "bind port 53: " + std::string(std::strerror(errno));
  }
  const std::string resolv = "nameserver " + address + "\noptions timeout:30 attempts:5\n";
  const std::pair<const char*, std::string> files[] = {
      {"/etc/resolv.conf", resolv},
      {"/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 answered.test\n"},
      {"/etc/nsswitch.conf", "hosts: files dns\n"},
  };
  for (const auto& [target, text] : files) {
    const std::string path = dir + std::strrchr(target, '/');
    std::ofstream(path) << text;
    if (::mount(path.c_str(), target, nullptr, MS_BIND, nullptr) != 0) return std::string("bind ") + target;
  }
  return "";
}

// The tunnel's connect raced against a timer, as the desktop connect races it.
rt::awaitable<std::string> tunnel_within(sdk::HttpTransport t, std::chrono::milliseconds limit) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto attempt = [&]() -> rt::awaitable<std::string> {
    // Named, not built in the co_await: GCC 12 destroys such temporaries twice.
    const std::optional<std::string> none;
    auto r = co_await sdk::DesktopTunnel::connect(t, none, none, 5901);
    co_return r ? std::string("connected") : r.error().display();
  };
  auto [order, failure, text, timer_ec] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, attempt(), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return order[0] == 1 ? std::string("timed out") : text;
}

}  // namespace

// A name server that never answers holds a lookup for minutes. The connect
// time-out must still end the desktop connect on time, and the lookup left
// behind must hold up no later one.
TEST(DesktopTunnel, ALookupThatNeverAnswersIsAbandonedAtTheDeadline) {
  SKIP_THREADED_FORK_UNDER_SANITIZERS();
  using namespace std::chrono;
  constexpr auto kLimit = seconds(1);
  // Far below the minutes a stalled lookup lasts, far above what a loaded
  // machine adds to a one-second wait.
  constexpr auto kMargin = seconds(4);
  const int refused = cloud::testing::closed_loopback_port();
  char dir[] = "/tmp/stalled-dns-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  auto out = test_support::run_forked(
      [&]() -> std::optional<std::string> {
        std::string report = stall_name_lookups(dir);
        if (!report.empty()) return "setup failed: " + report;
        // Less what the child's threads waited for a core: under a hog that
        // was seen to be many seconds, which no limit can shorten.
        auto timed = [&](auto task, seconds limit) {
          cloud::testing::CoreWaitWatch watch;
          std::string what = cloud::testing::run(std::move(task));
          const auto took = duration_cast<milliseconds>(watch.on_cores());
          return what + (took <= limit + kMargin ? "" : " (late: " + std::to_string(took.count()) + " ms)");
        };
        report += timed(tunnel_within(transport("http://stalled.test:5901"), kLimit), kLimit) + "\n";
        // Answered from the hosts file while the first lookup still waits.
        // Its own limit is wide: under a hog the lookup's new thread was seen
        // to wait more than 15 s for its first run, and one queued behind the
        // stalled lookup would wait its 150 s and more.
        constexpr auto kAnswered = seconds(60);
        report += timed(tunnel_within(transport("http://answered.test:" + std::to_string(refused)), kAnswered),
                        kAnswered) +
                  "\n";
        auto whole = [&]() -> rt::awaitable<std::string> {
          sdk::SandboxProxyClient proxy{transport("http://stalled.test:9"), std::nullopt, std::nullopt, std::nullopt};
          std::optional<std::string> password;
          auto h = co_await sdk::connect_desktop_session(std::move(proxy), std::move(password),
                                                         sdk::RequestTimeout{1, 0}, 5901, true);
          co_return h ? std::string("connected") : message_of(h.error());
        };
        report += timed(whole(), kLimit) + "\n";
        return report;
      },
      seconds(150));
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(out) << "the child hung or failed";
  if (out->rfind("setup failed: unshare", 0) == 0) GTEST_SKIP() << *out;
  EXPECT_EQ(*out,
            "timed out\n"
            "Connection refused (os error 111)\n"
            "timed out while connecting desktop session after 1.00s\n");
}

TEST(Rfb, PixelConversion) {
  using sdk::PixelFormat;
  PixelFormat big = sdk::kClientPixelFormat;
  big.big_endian = true;
  PixelFormat rgb565{16, 16, false, true, 31, 63, 31, 11, 5, 0};
  PixelFormat shifted = sdk::kClientPixelFormat;
  shifted.red_shift = 48;  // taken modulo 32
  struct Case {
    PixelFormat f;
    std::vector<std::uint8_t> pixel;
    std::array<std::uint8_t, 4> rgba;
  };
  const Case cases[] = {
      {sdk::kClientPixelFormat, {0x10, 0x20, 0x30, 0xEE}, {0x30, 0x20, 0x10, 255}},
      {big, {0xEE, 0x30, 0x20, 0x10}, {0x30, 0x20, 0x10, 255}},
      {rgb565, {0x00, 0xF8}, {255, 0, 0, 255}},
      {rgb565, {0xE0, 0x07}, {0, 255, 0, 255}},
      {rgb565, {0x10, 0x00}, {0, 0, 131, 255}},  // 16 * 255 / 31, rounded down
      {shifted, {0x10, 0x20, 0x30, 0x40}, {0x30, 0x20, 0x10, 255}},
  };
  for (const auto& c : cases) {
    auto got = sdk::rfb_pixel_to_rgba(c.f, c.pixel);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, c.rgba);
  }
  EXPECT_EQ(sdk::rfb_pixel_to_rgba(sdk::kClientPixelFormat, std::vector<std::uint8_t>{1, 2, 3}).error().display(),
            "Client error: desktop pixel buffer has an unexpected size");
  PixelFormat zero = sdk::kClientPixelFormat;
  zero.green_max = 0;
  EXPECT_EQ(sdk::rfb_pixel_to_rgba(zero, std::vector<std::uint8_t>{1, 2, 3, 4}).error().display(),
            "Client error: invalid VNC pixel format with zero channel range");
}

TEST(Rfb, SmallHelpers) {
  EXPECT_EQ(sdk::format_rfb_version(3), "RFB 003.003\n");
  EXPECT_EQ(sdk::format_rfb_version(8), "RFB 003.008\n");
  EXPECT_TRUE(sdk::check_rfb_declared_length(1048576, "desktop name"));
  EXPECT_EQ(sdk::check_rfb_declared_length(1048577, "desktop name").error().display(),
            "Client error: VNC server declared a desktop name length of 1048577 bytes, exceeding the "
            "1048576-byte limit; refusing to read");
  EXPECT_EQ(sdk::alloc_desktop_framebuffer(2, 3)->size(), 24u);
  EXPECT_EQ(sdk::alloc_desktop_framebuffer(0, 3).error().display(),
            "Client error: desktop framebuffer dimensions must be non-zero");
  EXPECT_EQ(sdk::alloc_desktop_framebuffer(8193, 3).error().display(),
            "Client error: desktop framebuffer dimensions 8193x3 exceed the supported maximum of 8192x8192");
  const std::vector<std::uint8_t> short_challenge(15);
  EXPECT_EQ(sdk::vnc_auth_response({}, short_challenge).error().display(),
            "Client error: VNC authentication challenge must be 16 bytes");
  auto fmt = sdk::write_rfb_pixel_format(sdk::kClientPixelFormat);
  EXPECT_EQ(*sdk::parse_rfb_pixel_format(fmt), sdk::kClientPixelFormat);
  EXPECT_EQ(sdk::parse_rfb_pixel_format(std::vector<std::uint8_t>(15)).error().display(),
            "Client error: invalid VNC pixel format payload length");
}

TEST(Rfb, AuthResponseOfAnEmptyPassword) {
  // An empty password is a key of eight zero bytes; DES of a zero block
  // under the zero key is the published 8CA64DE9C1B123A7.
  const std::vector<std::uint8_t> challenge(16, 0);
  auto r = sdk::vnc_auth_response({}, challenge);
  ASSERT_TRUE(r);
  const std::array<std::uint8_t, 16> want = {0x8c, 0xa6, 0x4d, 0xe9, 0xc1, 0xb1, 0x23, 0xa7,
                                             0x8c, 0xa6, 0x4d, 0xe9, 0xc1, 0xb1, 0x23, 0xa7};
  EXPECT_EQ(*r, want);
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// A VNC server whose bytes are all in already: a read takes them from the
// chunks that `next` hands out, never waits, and an empty chunk ends the
// stream. Requests written are counted.
class ReadyStream final : public sdk::DesktopStream {
 public:
  explicit ReadyStream(std::function<Bytes()> next) : next_(std::move(next)) {}

  using DesktopStream::read_exact;
  rt::awaitable<sdk::TunnelRead> read_exact(std::size_t n,
                                            std::optional<std::chrono::steady_clock::time_point>) override {
    while (buffer_.size() < n) {
      Bytes chunk = next_();
      if (chunk.empty()) co_return std::unexpected(ClientError::client("desktop tunnel closed unexpectedly"));
      buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    }
    Bytes out(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return out;
  }
  using DesktopStream::write_all;
  rt::awaitable<sdk::TunnelWrite> write_all(std::span<const std::uint8_t> data,
                                            std::optional<std::chrono::steady_clock::time_point>) override {
    if (!data.empty() && data[0] == 3) ++requests;
    co_return sdk::TunnelWrite{};
  }
  rt::awaitable<sdk::Result<void>> close() override { co_return sdk::Result<void>{}; }

  int requests = 0;

 private:
  std::function<Bytes()> next_;
  Bytes buffer_;
};

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes be16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }

Bytes update_head(std::uint16_t rects) { return Bytes{0, 0} + be16(rects); }

Bytes rect_head(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::int32_t encoding) {
  const auto e = static_cast<std::uint32_t>(encoding);
  return be16(x) + be16(y) + be16(w) + be16(h) +
         Bytes{static_cast<std::uint8_t>(e >> 24), static_cast<std::uint8_t>(e >> 16),
               static_cast<std::uint8_t>(e >> 8), static_cast<std::uint8_t>(e)};
}

Bytes desktop_size(std::uint16_t w, std::uint16_t h) { return rect_head(0, 0, w, h, -223); }

using Rgb = std::array<std::uint8_t, 3>;

// A Raw rectangle of one colour, in the client's pixel format (blue, green,
// red, unused).
Bytes solid(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, Rgb c) {
  Bytes out = rect_head(x, y, w, h, 0);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) out = out + Bytes{c[2], c[1], c[0], 0x5A};
  return out;
}

// RFB 3.8 with security None up to ServerInit of a w x h screen.
Bytes handshake_bytes(std::uint16_t w, std::uint16_t h) {
  const std::string banner = "RFB 003.008\n";
  const auto format = sdk::write_rfb_pixel_format(sdk::kClientPixelFormat);
  return Bytes(banner.begin(), banner.end()) + Bytes{1, 1} + Bytes{0, 0, 0, 0} + be16(w) + be16(h) +
         Bytes(format.begin(), format.end()) + Bytes{0, 0, 0, 0};
}

// A session over `stream` after the handshake.
sdk::DesktopHandle session_over(std::unique_ptr<sdk::DesktopStream> stream) {
  const std::optional<std::string> none;
  auto s = cloud::testing::run(sdk::rfb_handshake(std::move(stream), none, true));
  if (!s) throw std::runtime_error(s.error().display());
  auto cell = std::make_shared<sdk::DesktopSessionCell>();
  cell->session = std::move(*s);
  return cell;
}

}  // namespace

// A size change holds no pixels until pixels come: a run of resizes to the
// largest screen allocates nothing, and the pixels after a resize are drawn
// into a screen of the new size that is transparent black elsewhere.
TEST(DesktopScreenshot, SizeChangesCostNoPixelsUntilPixelsCome) {
  struct Fill {
    std::uint16_t x, y, w, h;
    Rgb rgb;
  };
  struct Shot {
    Bytes server;  // what the server has sent when the screenshot starts
    std::uint16_t w, h;
    bool png;                 // else the stream ends first, the update having asked again
    std::vector<Fill> image;  // of the PNG; the rest is 0, 0, 0, 0
    bool holds_pixels;        // the framebuffer's storage afterwards
  };
  Bytes resizes = update_head(1000);
  for (int i = 0; i < 1000; ++i) resizes = resizes + desktop_size(8192, 8192);
  struct Case {
    const char* name;
    std::uint16_t w, h;  // of ServerInit
    std::vector<Shot> shots;
  };
  const Rgb red{255, 0, 0}, green{0, 200, 0}, blue{1, 2, 250};
  const Case cases[] = {
      {"resizes to the largest screen, then pixels at a small size", 8192, 8192,
       {{resizes, 8192, 8192, false, {}, false},
        {update_head(2) + desktop_size(3, 2) + solid(1, 1, 1, 1, red), 3, 2, true, {{1, 1, 1, 1, red}}, true}}},
      {"pixels, then a resize and pixels elsewhere", 4, 2,
       {{update_head(1) + solid(0, 0, 1, 1, blue), 4, 2, true, {{0, 0, 1, 1, blue}}, true},
        {update_head(2) + desktop_size(2, 2) + solid(1, 0, 1, 1, green), 2, 2, true, {{1, 0, 1, 1, green}}, true}}},
      {"a resize to the same size drops the image", 4, 2,
       {{update_head(1) + solid(0, 0, 4, 2, red), 4, 2, true, {{0, 0, 4, 2, red}}, true},
        {update_head(2) + desktop_size(4, 2) + solid(3, 1, 1, 1, green), 4, 2, true, {{3, 1, 1, 1, green}}, true}}},
      {"pixels, then resizes only", 4, 2,
       {{update_head(1) + solid(0, 0, 4, 2, red), 4, 2, true, {{0, 0, 4, 2, red}}, true},
        {update_head(2) + desktop_size(8192, 8192) + desktop_size(5, 3), 5, 3, false, {}, false},
        {update_head(1) + solid(4, 2, 1, 1, blue), 5, 3, true, {{4, 2, 1, 1, blue}}, true}}},
      {"a resize with an empty Raw rectangle completes at once", 4, 2,
       {{update_head(2) + desktop_size(5, 3) + rect_head(0, 0, 0, 0, 0), 5, 3, true, {}, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<Bytes> pending;
    pending.push_back(handshake_bytes(c.w, c.h));
    auto owned = std::make_unique<ReadyStream>([&pending] {
      if (pending.empty()) return Bytes{};
      Bytes chunk = std::move(pending.front());
      pending.pop_front();
      return chunk;
    });
    ReadyStream* stream = owned.get();
    auto cell = session_over(std::move(owned));
    EXPECT_EQ(cell->session.framebuffer.capacity(), 0u) << "the handshake made a framebuffer";
    for (std::size_t i = 0; i < c.shots.size(); ++i) {
      const Shot& shot = c.shots[i];
      SCOPED_TRACE("screenshot " + std::to_string(i));
      pending.push_back(shot.server);
      const int requests = stream->requests;
      auto png = cloud::testing::run(sdk::desktop_screenshot_png(cell, sdk::RequestTimeout{60, 0}));
      const auto& s = cell->session;
      EXPECT_EQ(std::pair(s.width, s.height), std::pair(shot.w, shot.h));
      EXPECT_EQ(s.framebuffer.capacity() != 0, shot.holds_pixels);
      if (!shot.png) {
        ASSERT_FALSE(png);
        EXPECT_EQ(png.error().display(), "Client error: desktop tunnel closed unexpectedly");
        EXPECT_EQ(stream->requests, requests + 2) << "a resize without pixels asks again";
        continue;
      }
      ASSERT_TRUE(png) << png.error().display();
      Bytes want(std::size_t{shot.w} * shot.h * 4, 0);
      for (const auto& f : shot.image) {
        for (std::size_t y = f.y; y < std::size_t{f.y} + f.h; ++y) {
          for (std::size_t x = f.x; x < std::size_t{f.x} + f.w; ++x) {
            const std::size_t p = (y * shot.w + x) * 4;
            std::copy(f.rgb.begin(), f.rgb.end(), want.begin() + static_cast<std::ptrdiff_t>(p));
            want[p + 3] = 255;
          }
        }
      }
      EXPECT_EQ(s.framebuffer, want);
      auto expected = codec::encode_rgba_png(want, shot.w, shot.h);
      ASSERT_TRUE(expected);
      EXPECT_EQ(*png, *expected);
    }
  }
}

// Bytes that are always there already must not keep a screenshot past its
// limit: each rectangle of this endless update costs a millisecond (as
// drawing a large one does) and is buffered before it is asked for.
TEST(DesktopScreenshot, TheDeadlineHoldsWhileTheNextRectangleIsBuffered) {
  using namespace std::chrono;
  constexpr auto kLimit = milliseconds(300);
  constexpr auto kMargin = seconds(1);  // the README's
  bool started = false, header = false;
  auto owned = std::make_unique<ReadyStream>([&]() -> Bytes {
    if (!started) return handshake_bytes(4, 2);
    if (!header) {
      header = true;
      return update_head(65535);
    }
    std::this_thread::sleep_for(milliseconds(1));
    return solid(1, 1, 1, 1, {9, 9, 9});
  });
  auto cell = session_over(std::move(owned));
  started = true;
  cloud::testing::CoreWaitWatch watch;
  auto png = cloud::testing::run(sdk::desktop_screenshot_png(cell, sdk::RequestTimeout{0, 300'000'000}));
  const auto took = duration_cast<milliseconds>(watch.on_cores());
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().display(), "Client error: timed out waiting for desktop screenshot after 0.30s");
  EXPECT_GE(duration_cast<milliseconds>(watch.took()), kLimit);
  EXPECT_LE(took, kLimit + kMargin);
}
