// The sandbox proxy's TCP tunnel to a port inside a sandbox: a WebSocket
// whose binary messages carry one byte stream each way, read in exact sizes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/client_error.h"
#include "foundation/runtime/runtime.h"
#include "core/http_transport.h"

namespace cloud::ws {
class Connection;
}

namespace cloud::sdk {

// The tunnel's URL and upgrade headers, worked out before any network use.
// Its header values are wiped when it goes: they carry the credentials.
struct DesktopTunnelTarget {
  DesktopTunnelTarget() = default;
  DesktopTunnelTarget(DesktopTunnelTarget&&) = default;
  DesktopTunnelTarget& operator=(DesktopTunnelTarget&&) = default;
  ~DesktopTunnelTarget();

  bool tls = false;
  std::string host;         // to connect to; IPv6 without brackets
  std::uint16_t port = 0;   // the URL's, else the scheme's default
  std::string url;          // the whole tunnel URL
  std::string target;       // "/api/v1/tunnels/tcp?port={}"
  std::string host_header;  // the URL's host and port
  std::vector<std::pair<std::string, std::string>> headers;  // defaults, then routing
};

Result<DesktopTunnelTarget> desktop_tunnel_target(const HttpTransport& transport,
                                                  const std::optional<std::string>& host_override,
                                                  const std::optional<std::string>& sandbox_id,
                                                  std::uint16_t port);

// A read's or write's outcome; an empty error means that its deadline passed.
using TunnelRead = std::expected<std::vector<std::uint8_t>, std::optional<ClientError>>;
using TunnelWrite = std::expected<void, std::optional<ClientError>>;

// The byte stream an RFB session runs over; the tunnel is the one in use,
// and anything that holds bytes can stand in for it.
class DesktopStream {
 public:
  virtual ~DesktopStream() = default;
  // Exactly n bytes, or an error; an empty error means the deadline passed
  // first, and every byte received so far stays for the next read.
  virtual rt::awaitable<TunnelRead> read_exact(
      std::size_t n, std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
  // Without a deadline.
  rt::awaitable<Result<std::vector<std::uint8_t>>> read_exact(std::size_t n);
  // All of `data`, or an error; an empty error means the deadline passed
  // first, and the stream may then have ended.
  virtual rt::awaitable<TunnelWrite> write_all(
      std::span<const std::uint8_t> data, std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
  // Without a deadline.
  rt::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data);
  virtual rt::awaitable<Result<void>> close() = 0;
};

class DesktopTunnel final : public DesktopStream {
 public:
  static rt::awaitable<Result<std::unique_ptr<DesktopTunnel>>> connect(
      const HttpTransport& transport, const std::optional<std::string>& host_override,
      const std::optional<std::string>& sandbox_id, std::uint16_t port);

  explicit DesktopTunnel(std::unique_ptr<ws::Connection> websocket);
  ~DesktopTunnel();
  DesktopTunnel(const DesktopTunnel&) = delete;
  DesktopTunnel& operator=(const DesktopTunnel&) = delete;

  using DesktopStream::read_exact;
  rt::awaitable<TunnelRead> read_exact(std::size_t n,
                                       std::optional<std::chrono::steady_clock::time_point> deadline) override;
  // One binary message holding `data`.
  using DesktopStream::write_all;
  rt::awaitable<TunnelWrite> write_all(std::span<const std::uint8_t> data,
                                       std::optional<std::chrono::steady_clock::time_point> deadline) override;
  // The WebSocket close message, without status code; not waited on.
  rt::awaitable<Result<void>> close() override;

 private:
  std::unique_ptr<ws::Connection> websocket_;
  std::vector<std::uint8_t> read_buffer_;
  std::size_t read_pos_ = 0;
};

}  // namespace cloud::sdk
