#pragma once
// The configured HTTP transport of one platform client, and request building.
//
//   auto transport = build_http_transport(
//       HttpTransportConfig("https://api.example").with_api_key(key));
//   auto req = transport->request("GET", "/v1/things").header_str("Accept", "application/json");
//   auto sent = co_await send_checked(*transport, std::move(req));   // client.h
//
// A transport is a cheap handle: copies share its state and its connection
// pool; `with_base_url` makes another transport over the same pool.
//
// So the operations of every client take their client or transport by value:
// an operation may outlive the call that started it (an awaitable call
// returns before its task ends) and must not refer to a client that caller
// may drop meanwhile. Only helpers awaited inside an operation borrow from the
// operation's frame.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client_error.h"
#include "foundation/http/http_client.h"
#include "foundation/text/secret_text.h"

namespace cloud::sdk {

inline constexpr std::string_view kSdkVersion = "0.5.136";
inline constexpr std::string_view kTimeoutHeader = "X-Quillmarsh-Request-Timeout-Ms";

// The SDK's own product token, sent when no user agent is configured.
std::string default_user_agent();

// A duration as callers hand it over: whole seconds and nanoseconds.
struct RequestTimeout {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // 0 .. 999'999'999

  static RequestTimeout from_nanoseconds(std::chrono::nanoseconds d);
  // Whole milliseconds (the fraction dropped), exact.
  unsigned __int128 whole_millis() const noexcept;
  // As nanoseconds, saturating: a value beyond the type means "never".
  std::chrono::nanoseconds saturated() const noexcept;
  bool operator==(const RequestTimeout&) const = default;
};

class Middleware;
using MiddlewareList = std::vector<std::shared_ptr<const Middleware>>;

// The rest of the chain after one middleware: the next middleware, or the
// HTTP engine at the end.
class MiddlewareNext {
 public:
  MiddlewareNext(const MiddlewareList* chain, std::size_t index, const http::Client* client)
      : chain_(chain), index_(index), client_(client) {}
  rt::awaitable<std::expected<http::StreamedResponse, MiddlewareError>> run(
      http::Request request) const;

 private:
  const MiddlewareList* chain_;
  std::size_t index_;
  const http::Client* client_;
};

// One link of a transport's middleware chain. It may change the request, answer
// it itself, or pass it on with `next.run(request)`.
class Middleware {
 public:
  virtual ~Middleware() = default;
  virtual rt::awaitable<std::expected<http::StreamedResponse, MiddlewareError>> handle(
      http::Request request, MiddlewareNext next) const = 0;
};

struct HttpTransportConfig {
  std::string base_url;  // kept exactly as given
  std::optional<text::SecretText> api_key;
  std::optional<std::string> organization_id;
  std::optional<std::string> project_id;
  std::optional<std::string> user_agent;  // absent: default_user_agent()
  std::optional<RequestTimeout> request_timeout;
  bool follow_redirects = true;  // at most 10 in a row; none when false
  MiddlewareList middleware;

  explicit HttpTransportConfig(std::string base) : base_url(std::move(base)) {}

  // Builder-style setters; they copy their texts and never fail (the checks
  // happen in build_http_transport).
  HttpTransportConfig with_api_key(std::string_view key) &&;
  HttpTransportConfig with_user_agent(std::string agent) &&;
  HttpTransportConfig with_scope(std::string organization, std::string project) &&;
  HttpTransportConfig with_api_key(std::string_view key) const&;
  HttpTransportConfig with_user_agent(std::string agent) const&;
  HttpTransportConfig with_scope(std::string organization, std::string project) const&;
};

// The header-value rule: refuses bytes 0-8, 10-31 and 127 with
// InvalidHeaderValue "failed to parse header value".
Result<std::string> parse_header_value(std::string_view value);

// The starting point of every HTTP client of the system: the engine's
// options, whose TLS trust is the built-in root set and nothing else.
http::ClientOptions new_http_client_builder();

class RequestBuilder;

class HttpTransport {
 public:
  // Authorization, X-Forwarded-Organization-Id, X-Forwarded-Project-Id, each
  // only when configured, in this order.
  const http::Headers& default_headers() const noexcept;
  const std::string& base_url() const noexcept;
  const std::string& user_agent() const noexcept;
  const std::optional<RequestTimeout>& request_timeout() const noexcept;
  const http::Client& http_client() const noexcept;
  const MiddlewareList& middleware() const noexcept;
  int max_redirects() const noexcept;
  // Whole answer bodies read through this handle (records, error texts) hold
  // at most this many bytes; none: no bound.
  const std::optional<std::size_t>& answer_limit() const noexcept;

  // Replaces this handle's default timeout (copies made earlier keep theirs).
  void set_request_timeout(std::optional<RequestTimeout> timeout);
  // Replaces this handle's answer limit (copies made earlier keep theirs).
  void set_answer_limit(std::optional<std::size_t> limit);

  // Another base URL over the same HTTP client and pool, with an empty
  // middleware chain.
  HttpTransport with_base_url(std::string base_url) const;

  // Starts a request for base_url() + path (plain concatenation).
  RequestBuilder request(std::string_view method, std::string_view path) const;

  struct State;
  explicit HttpTransport(std::shared_ptr<const State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<const State> s_;
};

Result<HttpTransport> build_http_transport(HttpTransportConfig config);

// A request under construction: a request or the first error met while
// building it (later steps leave an error unchanged; build() yields it).
class RequestBuilder {
 public:
  // An empty GET request for `url` (parsed as an absolute URL).
  RequestBuilder(std::string_view method, std::string_view url);

  // Appends a header; a value with a refused byte turns the builder into an
  // error. The name must be a valid header name (header() checks it).
  RequestBuilder& header_str(std::string_view name, std::string_view value);
  RequestBuilder& header(std::string_view name, std::string_view value);
  RequestBuilder& body(http::Body body);
  // A body that holds a secret: the engine wipes it when it lets it go, and
  // so does a builder that fails.
  RequestBuilder& secret_body(std::string bytes);
  // Body with "content-type: application/json".
  RequestBuilder& json_body(std::string text);
  // A JSON body that holds a secret (as secret_body).
  RequestBuilder& secret_json_body(std::string text);
  RequestBuilder& timeout(RequestTimeout t);

  // Turns the builder into an error (the first one met stays).
  RequestBuilder& refuse(std::string text);

  bool has_error() const noexcept { return error_.has_value(); }
  // The request, or the builder's error as the Http variant.
  Result<http::Request> build() &&;

 private:
  void fail(std::string text);
  http::Request request_;
  std::optional<std::string> error_;
};

// Replaces every header of that name (any case) by one with `value`.
void set_header(http::Headers& headers, std::string_view name, std::string value);

}  // namespace cloud::sdk
