/*
 * Carries a raw TCP byte stream to a sandbox port over a WebSocket. The target is built from the
 * transport's base URL and default headers, with the routing headers laid over them, and is then
 * moved into the connection options. After that, writes go out as binary messages, while reads
 * gather binary payloads in a buffer and hand out exact byte counts, so message boundaries do not
 * matter to the caller. Reads and writes report a passed deadline as an error without a value and
 * other failures as a ClientError.
 */
#include "desktop/desktop_tunnel.h"

#include <algorithm>
#include <cstring>

#include "foundation/http/http_client.h"
#include "foundation/http/websocket.h"
#include "foundation/text/reason_phrase.h"
#include "foundation/url/url.h"

namespace cloud::sdk {
namespace {

constexpr std::string_view kTunnelPath = "/api/v1/tunnels/tcp";

// Turns a WebSocket error into the client's own kind. Only Io keeps its identity as an I/O error,
// from the system code if there is one and from the text otherwise.
ClientError from_ws(const ws::Error& e) {
  switch (e.kind) {
    case ws::Error::Kind::Io:
      return ClientError::io(e.os_code != 0 ? IoError::from_errno(e.os_code) : IoError::custom(e.text));
    case ws::Error::Kind::Status: {
      std::string m = "desktop tunnel websocket handshake failed with HTTP ";
      m += std::to_string(e.status);
      m += ' ';
      m += text::reason_phrase(e.status);
      return ClientError::client(std::move(m));
    }
    case ws::Error::Kind::Ended:
      return ClientError::client("desktop tunnel closed unexpectedly");
    // read_exact and write_all take out time-outs before they call this; one from connect or close
    // ends in the general message below.
    case ws::Error::Kind::Timeout:
    case ws::Error::Kind::Protocol:
      break;
  }
  return ClientError::client("desktop tunnel websocket error: " + e.text);
}

// Replaces the value of the first header with this name, ignoring case, or appends a new one.
// Setting "Host" over an existing "host" changes the value and keeps the old spelling of the name.
void set_header(std::vector<std::pair<std::string, std::string>>& headers, std::string_view name,
                std::string value) {
  for (auto& [n, v] : headers) {
    // The sizes must be compared first: std::equal is given no end for name and would read past it
    // if n were longer.
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          // tolower is undefined for negative values other than EOF, which a plain char can hold.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace

// Header values can hold credentials. This also runs when desktop_tunnel_target returns early with
// an error.
DesktopTunnelTarget::~DesktopTunnelTarget() { http::wipe_header_values(headers); }

Result<DesktopTunnelTarget> desktop_tunnel_target(const HttpTransport& transport,
                                                  const std::optional<std::string>& host_override,
                                                  const std::optional<std::string>& sandbox_id,
                                                  std::uint16_t port) {
  const std::string& base = transport.base_url();
  auto parsed = url::Url::parse(base);
  if (!parsed) {
    // The user name and password of the URL are cut out before it goes into an error message.
    return std::unexpected(ClientError::client("invalid sandbox proxy base URL `" +
                                               url::without_userinfo(base) + "`: " +
                                               std::string(url::describe(parsed.error()))));
  }
  // The URL Standard's scheme setter: special schemes only, and never for a
  // file URL without a host.
  const std::string scheme = parsed->scheme() == "https" ? "wss" : "ws";
  const bool hostless_file =
      parsed->scheme() == "file" &&
      (parsed->host_kind() == url::HostKind::Empty || parsed->host_kind() == url::HostKind::None);
  if (!parsed->is_special() || hostless_file || !parsed->has_host()) {
    return std::unexpected(ClientError::client("failed to convert proxy URL to websocket URL"));
  }
  DesktopTunnelTarget t;
  t.tls = scheme == "wss";
  std::optional<std::uint16_t> url_port = parsed->port_number();
  // A port that is the default of the new scheme is dropped, so it does not appear in the Host
  // header; t.port below fills it in again. An https base with port 8443 keeps ":8443" in the
  // header, and one without a port connects to 443.
  if (url_port && url_port == url::default_port(scheme)) url_port.reset();
  std::string host(parsed->hostname());
  t.host_header = host;
  if (url_port) t.host_header += ":" + std::to_string(*url_port);
  // An IPv6 literal needs its brackets in the Host header and URL but not as the name to connect
  // to, so they are removed only after host_header was set.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  t.host = host;
  t.port = url_port.value_or(t.tls ? 443 : 80);
  // The base URL's own path and query are not carried over; the port here is the one inside the
  // sandbox, not the proxy's.
  t.target = std::string(kTunnelPath) + "?port=" + std::to_string(port);
  t.url = scheme + "://" + t.host_header + t.target;

  // Room for the routing headers too: a short value moved on growth would
  // stay behind in the old block.
  t.headers.reserve(transport.default_headers().size() + 2);
  for (const auto& h : transport.default_headers()) t.headers.emplace_back(h.name, h.value);
  if (host_override) {
    // Checked only for validity: the result is not used, and the original string is what gets
    // stored.
    auto ok = parse_header_value(*host_override);
    if (!ok) return std::unexpected(std::move(ok.error()));
    set_header(t.headers, "Host", *host_override);
  }
  if (sandbox_id) {
    auto ok = parse_header_value(*sandbox_id);
    if (!ok) return std::unexpected(std::move(ok.error()));
    // The routing headers are set after the defaults, so they win over a default header of the
    // same name.
    set_header(t.headers, "x-quillmarsh-sandbox-id", *sandbox_id);
  }
  return t;
}

// Takes no deadline; a caller that needs a limit has to cancel the coroutine, as
// connect_desktop_session does with its timer.
rt::awaitable<Result<std::unique_ptr<DesktopTunnel>>> DesktopTunnel::connect(
    const HttpTransport& transport, const std::optional<std::string>& host_override,
    const std::optional<std::string>& sandbox_id, std::uint16_t port) {
  auto target = desktop_tunnel_target(transport, host_override, sandbox_id, port);
  if (!target) co_return std::unexpected(std::move(target.error()));
  ws::ConnectOptions o;
  o.tls = target->tls;
  o.host = std::move(target->host);
  o.port = target->port;
  o.target = std::move(target->target);
  o.host_header = std::move(target->host_header);
  // Moved, not copied, so the target keeps no second set of header values.
  o.headers = std::move(target->headers);
  auto conn = co_await ws::Connection::connect(std::move(o));
  if (!conn) co_return std::unexpected(from_ws(conn.error()));
  co_return std::make_unique<DesktopTunnel>(std::move(*conn));
}

DesktopTunnel::DesktopTunnel(std::unique_ptr<ws::Connection> websocket)
    : websocket_(std::move(websocket)) {}
DesktopTunnel::~DesktopTunnel() = default;

// Returns exactly n bytes, or an error with nothing taken from the buffer. Bytes that arrived
// before a time-out stay buffered, so the same call can be repeated later; the screenshot's
// resumable reading depends on this. The deadline is passed to the socket operations only: a
// request the buffer can satisfy, n = 0 included, succeeds even after it.
rt::awaitable<TunnelRead> DesktopTunnel::read_exact(
    std::size_t n, std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    // Unread bytes start at read_pos_, which never passes the buffer's end. With 10 bytes held,
    // read_pos_ 4 and n 12, only 6 are unread; a 20-byte payload makes that 26, and after the read
    // read_pos_ is 12.
    if (read_buffer_.size() - read_pos_ >= n) {
      const auto begin = read_buffer_.begin() + static_cast<std::ptrdiff_t>(read_pos_);
      std::vector<std::uint8_t> out(begin, begin + static_cast<std::ptrdiff_t>(n));
      read_pos_ += n;
      // Once all is consumed the buffer is emptied, which lets the next payload be moved in
      // without copying.
      if (read_pos_ == read_buffer_.size()) {
        read_buffer_.clear();
        read_pos_ = 0;
      }
      co_return out;
    }
    auto msg = co_await websocket_->read(deadline);
    if (!msg) {
      if (msg.error().kind == ws::Error::Kind::Timeout) co_return std::unexpected(std::nullopt);
      co_return std::unexpected(from_ws(msg.error()));
    }
    switch (msg->kind) {
      case ws::Opcode::Binary:
        // Consumed bytes are dropped before new ones are appended, or the buffer would grow with
        // everything ever received. Doing it here and not at each read avoids shifting the rest
        // for every small header.
        if (read_pos_ != 0) {
          read_buffer_.erase(read_buffer_.begin(),
                             read_buffer_.begin() + static_cast<std::ptrdiff_t>(read_pos_));
          read_pos_ = 0;
        }
        if (read_buffer_.empty()) {
          read_buffer_ = std::move(msg->payload);
        } else {
          read_buffer_.insert(read_buffer_.end(), msg->payload.begin(), msg->payload.end());
        }
        break;
      case ws::Opcode::Ping: {
        // A peer that pings without reading the pongs fills the socket: the
        // pong is bounded by the read's deadline too.
        auto pong = co_await websocket_->send(ws::Opcode::Pong, msg->payload, deadline);
        if (!pong) {
          if (pong.error().kind == ws::Error::Kind::Timeout) co_return std::unexpected(std::nullopt);
          co_return std::unexpected(from_ws(pong.error()));
        }
        break;
      }
      case ws::Opcode::Pong:
      case ws::Opcode::Continuation:
        break;
      case ws::Opcode::Text:
        // The tunnel's data travels in binary messages, so text cannot be part of the stream and
        // ends the read.
        co_return std::unexpected(ClientError::client("desktop tunnel received unexpected text frame"));
      case ws::Opcode::Close:
        co_return std::unexpected(ClientError::client("desktop tunnel closed by remote peer"));
    }
  }
}

rt::awaitable<TunnelWrite> DesktopTunnel::write_all(
    std::span<const std::uint8_t> data, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // The whole span goes out as one binary message.
  auto sent = co_await websocket_->send(ws::Opcode::Binary, data, deadline);
  if (!sent) {
    // The empty error lets the caller word its own time-out message, as capture does.
    if (sent.error().kind == ws::Error::Kind::Timeout) co_return std::unexpected(std::nullopt);
    co_return std::unexpected(from_ws(sent.error()));
  }
  co_return TunnelWrite{};
}

rt::awaitable<Result<void>> DesktopTunnel::close() {
  // Has no deadline of its own, so it can wait as long as the WebSocket's close does.
  auto closed = co_await websocket_->close();
  if (!closed) co_return std::unexpected(from_ws(closed.error()));
  co_return Result<void>{};
}

}  // namespace cloud::sdk
