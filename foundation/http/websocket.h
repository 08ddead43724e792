// A WebSocket client (RFC 6455) over TCP, or TLS checked against the embedded
// roots: the opening handshake with its checks, frame and message limits,
// reads bounded by a deadline, and the closing handshake.
//
//   auto conn = co_await ws::Connection::connect(options);
//   co_await (*conn)->send(ws::Opcode::Binary, bytes);
//   auto msg = co_await (*conn)->read(deadline);   // Binary, Text, Ping, Pong or Close
//
// One operation at a time: the owner serialises reads, writes and the close.
// A read that its deadline ends loses nothing: bytes already received stay
// in the connection and the next read carries on from them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "foundation/runtime/runtime.h"

namespace cloud::ws {

struct Error {
  enum class Kind : std::uint8_t {
    Io,        // resolve, connect, TLS handshake, socket read or write
    Status,    // the upgrade was answered with a status other than 101
    Protocol,  // any other failure: bad upgrade answer, protocol violation, limits, closed
    Timeout,   // a deadline passed; after a read the connection stays usable
    Ended,     // the connection is gone (peer closed it, or an earlier read failed)
  };
  Kind kind = Kind::Protocol;
  std::string text;
  int os_code = 0;           // Io from the system
  std::uint16_t status = 0;  // Status
};

template <class T>
using Result = std::expected<T, Error>;

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

struct Message {
  Opcode kind = Opcode::Binary;
  std::vector<std::uint8_t> payload;
};

struct ConnectOptions {
  bool tls = false;
  std::string host;  // connected to, and the TLS server name (IPv6 without brackets)
  std::uint16_t port = 0;
  std::string target;       // request target: path and query
  std::string host_header;  // "Host" of the upgrade request
  // Sent after the five handshake headers with lower-case names; one whose
  // name equals a handshake header's replaces that header's value instead.
  // Their values are wiped before the connect completes (one carries the
  // credentials).
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t max_message = std::size_t{64} << 20;
  std::size_t max_frame = std::size_t{16} << 20;
};

class Connection {
 public:
  // Completes when the upgrade has passed the client checks of RFC 6455.
  static rt::awaitable<Result<std::unique_ptr<Connection>>> connect(ConnectOptions options);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The next whole message (fragments reassembled). A Close from the peer is
  // answered before it is returned; the connection has ended then. No
  // deadline waits for ever.
  rt::awaitable<Result<Message>> read(std::optional<std::chrono::steady_clock::time_point> deadline);

  // One final, masked frame of `kind`, handed to the socket whole. A deadline
  // that passes first gives Timeout; the connection has ended then if any of
  // the frame went out.
  rt::awaitable<Result<void>> send(Opcode kind, std::span<const std::uint8_t> payload,
                                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // Sends a Close frame without status code; later sends fail. Reads go on
  // and meet the peer's answering Close.
  rt::awaitable<Result<void>> close();

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string accept_key_for(std::string_view key);

}  // namespace cloud::ws
