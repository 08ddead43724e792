// The HTTP engine: libcurl's multi interface driven by the runtime. A Client
// is one connection pool; copies share it, and so do in-flight requests, so
// the pool lives until the last holder is gone. Its connections live in a few
// curl multi handles: some on the runtime's workers for spawned tasks, and
// one per thread that sends from a task run by rt::block_on, driven by that
// thread while it waits. No platform knowledge here.
#pragma once

#include "foundation/runtime/runtime.h"
#include "foundation/text/secret_text.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cloud::http {

template <class T>
using awaitable = boost::asio::awaitable<T>;

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
// Ordered; a name may repeat.
using Headers = std::vector<Header>;

// First value under `name` (ASCII case-insensitive), if any.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// Overwrites every value's buffer and empties it: values that carry
// credentials leave no copy when they are released. Also for the name-value
// pairs of a websocket upgrade.
template <class HeaderList>
void wipe_header_values(HeaderList& headers) noexcept {
  for (auto& [name, value] : headers) text::wipe(value);
}

// The header-value rule: every byte but 0-8, 10-31 and 127.
bool is_valid_header_value(std::string_view value);
// A token (RFC 9110): at least one of ALPHA DIGIT !#$%&'*+-.^_`|~
bool is_valid_header_name(std::string_view name);
// Whether an answer's headers can frame its body: Transfer-Encoding, or
// Content-Length values that all name one number. Checked before any body.
bool content_length_frames(const Headers& headers);

// A part of a file sent as the body. With fd >= 0 the descriptor is used (and
// not closed, the caller keeps it open until the request ends); otherwise
// `path` is opened for the request. `length` is sent as Content-Length; a file
// shorter than offset + length fails the request.
struct FileRange {
  std::string path{};
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Supplies a request body chunk by chunk; the transfer pulls the next chunk
// only when curl wants more (back-pressure). next() yields an empty string at
// the end, or an error text that fails the request.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual awaitable<std::expected<std::string, std::string>> next() = 0;
};

struct StreamBody {
  std::shared_ptr<BodySource> source;
  std::optional<std::uint64_t> length;  // Content-Length when known, else chunked (HTTP/1.1)
};

using Body = std::variant<std::monostate,                      // no body
                          std::string,                         // owned bytes
                          std::shared_ptr<const std::string>,  // shared, immutable bytes
                          FileRange, StreamBody>;

enum class HttpVersionPolicy {
  Default,  // HTTP/2 over TLS when the server offers it (ALPN), HTTP/1.1 otherwise
  Http1,    // HTTP/1.1 only
};

// Not an aggregate on purpose: GCC 12 destroys an aggregate temporary twice
// when it is built inside a co_await expression (`co_await f(Agg{...})`).
// Build aggregates into a named local before co_await.
struct Request {
  Request() = default;
  Request(std::string m, std::string u, Headers h = {}, Body b = {})
      : method(std::move(m)), url(std::move(u)), headers(std::move(h)), body(std::move(b)) {}

  std::string method = "GET";
  std::string url{};
  Headers headers{};
  Body body{};
  // Limit for the whole exchange, body included. Absent: none. Rounded up to
  // whole milliseconds, at least 1 ms; huge values mean no limit.
  std::optional<std::chrono::nanoseconds> timeout{};
  int max_redirects = 10;  // 0: redirects are not followed
  HttpVersionPolicy http_version = HttpVersionPolicy::Default;
  // The body holds a secret: its bytes are wiped when the engine lets it go
  // (owned bytes only; shared ones belong to their other holders too).
  bool secret_body = false;
};

// Wipes the owned bytes of a request marked secret_body, then empties them.
void wipe_secret_body(Request& request) noexcept;

struct Error {
  enum class Kind {
    Timeout,    // the request's time limit ran out
    Connect,    // no connection could be made (refused, unreachable, resolution)
    Cancelled,  // the request was cancelled or its stream dropped
    Request,    // the request was refused before sending (URL, header, body source)
    Other,      // everything else (TLS, protocol, redirect limit, cut body, ...)
  };
  Kind kind = Kind::Other;
  std::string text;                 // one line; never request headers, userinfo or query
  std::vector<std::string> causes;  // more detail, outermost first

  bool is_timeout() const { return kind == Kind::Timeout; }
  bool is_connect() const { return kind == Kind::Connect; }
  // text, then each cause after ": "
  std::string full_text() const;
};

struct Response {
  int status = 0;
  Headers headers;  // of the final response, in order as received
  std::string body;
  std::string effective_url;
  int http_version = 0;  // 10, 11, 20, 30
};

namespace detail {
struct Transfer;
struct Pool;
}  // namespace detail

// Status and headers first; the body follows chunk by chunk. Only as much as
// the consumer leaves unread is buffered before the transfer pauses.
// Dropping it ends the transfer. A request sent from a task run by
// rt::block_on runs on the waiting thread, so its body must be read by that
// same task; reading it elsewhere fails at once.
class StreamedResponse {
 public:
  StreamedResponse(StreamedResponse&&) noexcept;
  StreamedResponse& operator=(StreamedResponse&&) noexcept;
  ~StreamedResponse();

  int status = 0;
  Headers headers{};
  std::string effective_url;
  int http_version = 0;

  // The next piece of body; an empty string at the end of the body. A cut
  // connection or the time limit gives an error. Cancellable.
  awaitable<std::expected<std::string, Error>> next_chunk();
  // The rest of the body in one string. With `front`, that many bytes of no
  // meaning come first: the body then lies in its allocation where it lies in
  // one that starts with a `front`-byte header, so that a large body can move
  // into such an allocation by whole pages.
  awaitable<std::expected<std::string, Error>> read_all(std::size_t front = 0);
  // Reads the rest of the body to its end, each piece dropped as it comes:
  // a body read only to be thrown away costs no more than one piece.
  awaitable<std::expected<void, Error>> discard();

  explicit StreamedResponse(std::shared_ptr<detail::Transfer> t);

 private:
  std::shared_ptr<detail::Transfer> t_;
  bool ended_ = false;  // the end or a failure was handed out: the transfer is over
};

struct ClientOptions {
  // Sent with every request under each name the request does not carry itself,
  // after the request's own headers.
  Headers default_headers;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  // Copies share the pool.
  Client(const Client&) = default;
  Client& operator=(const Client&) = default;
  ~Client();

  // Whole body in memory. Cancellable (the transfer is abandoned).
  awaitable<std::expected<Response, Error>> send(Request request) const;
  // Status and headers; the body through the StreamedResponse.
  awaitable<std::expected<StreamedResponse, Error>> send_streamed(Request request) const;

  const ClientOptions& options() const;

 private:
  std::shared_ptr<detail::Pool> pool_;
};
using HttpClient = Client;

// Text for error messages: `url` without userinfo and query.
std::string redact_url(std::string_view url);

}  // namespace cloud::http
