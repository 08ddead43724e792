#pragma once
// Sending platform requests: trace and time-out headers on every attempt, the
// status check, whole-body decoding into records, and event streams.
//
// Every operation makes exactly one attempt; retrying is the caller's (see
// retry.h), and every attempt carries a fresh trace id.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/client_error.h"
#include "foundation/http/http_client.h"
#include "foundation/http/multipart.h"
#include "foundation/http/sse.h"
#include "foundation/json/reader.h"
#include "foundation/json/record.h"
#include "foundation/json/value.h"
#include "core/http_transport.h"

namespace cloud::sdk {

constexpr bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// A fresh W3C trace context "00-{32 hex}-{16 hex}-01" and its trace id.
struct TraceContext {
  std::string header_value;
  std::string trace_id;
};
TraceContext make_traceparent();

// Sets a fresh "traceparent" (replacing any) and applies the time-out rule;
// the trace id.
std::string add_trace_headers(const std::optional<RequestTimeout>& timeout,
                              http::Request& request);
// Keeps a time-out the request already has, else sets `timeout`; reports
// `timeout` (>= 1 ms) in the time-out header, replacing any earlier value.
void apply_request_timeout(const std::optional<RequestTimeout>& timeout, http::Request& request);

// An answer whose body has not been read yet.
class Response {
 public:
  // With `limit`, bytes() and text_or() keep at most that much of the body.
  explicit Response(http::StreamedResponse r, std::optional<std::size_t> limit = std::nullopt)
      : r_(std::move(r)), limit_(limit) {}

  std::uint16_t status() const noexcept { return static_cast<std::uint16_t>(r_.status); }
  const http::Headers& headers() const noexcept { return r_.headers; }
  const std::string& effective_url() const noexcept { return r_.effective_url; }
  http::StreamedResponse& stream() noexcept { return r_; }

  // The whole body; a failure to read it, or a body past the limit, is the
  // Http variant. `front`: as for http::StreamedResponse::read_all.
  rt::awaitable<Result<std::string>> bytes(std::size_t front = 0);
  // The whole body when it holds at most `limit` bytes; none, the rest left
  // unread, as soon as its announced length or the bytes received pass
  // `limit`. Never more than `limit` bytes are kept.
  rt::awaitable<Result<std::optional<std::string>>> bytes_at_most(std::size_t limit);
  // The whole body as UTF-8 text with U+FFFD for bad sequences; `fallback`
  // when it cannot be read, is empty or passes the limit. Never fails.
  rt::awaitable<std::string> text_or(std::string_view fallback);
  // Reads the rest of the body to its end, each piece dropped as it comes,
  // so that the connection can be used again; a failure to read ends it.
  rt::awaitable<void> discard();

 private:
  http::StreamedResponse r_;
  std::optional<std::size_t> limit_;
};

// The body's exact size when the answer announces one (a Content-Length and
// no Transfer-Encoding).
std::optional<std::uint64_t> announced_length(const http::Headers& headers);

struct CheckedResponse {
  Response response;
  std::string trace_id;
};

template <class T>
struct Decoded {
  T value;
  std::string trace_id;
};

// Sends through the transport's middleware chain; any status. A failure before
// an answer arrives is the Middleware variant.
rt::awaitable<Result<Response>> send_raw(HttpTransport transport, RequestBuilder request);
// As send_raw, then check_status; hands back the request's trace id.
rt::awaitable<Result<CheckedResponse>> send_checked(HttpTransport transport,
                                                    RequestBuilder request);
rt::awaitable<Result<Response>> send_checked_without_trace_id(HttpTransport transport,
                                                              RequestBuilder request);

// 2xx passes; 401 Unauthorized, 403 Forbidden, anything else Server(status),
// each with the body text or its fallback ("Unauthorized", "Forbidden",
// "Server error" for 5xx, "Request failed").
rt::awaitable<Result<Response>> check_status(Response response);
rt::awaitable<std::string> read_body_text_or(Response& response, std::string_view fallback);

// send_checked, then the whole body as UTF-8 text with U+FFFD for bad
// sequences; a body that cannot be read is the Http variant.
rt::awaitable<Result<std::string>> send_checked_and_read_text(HttpTransport transport,
                                                              RequestBuilder request);

// The form as the request's body with its Content-Type. A form that cannot
// be written is the Client variant, and the request must not be sent.
std::optional<ClientError> attach_multipart_form(RequestBuilder& request, http::MultipartForm form);

// Decodes raw body bytes into T; a failure carries the path of the failing value.
template <class T>
using BodyDecoder = std::function<std::expected<T, json::PathError>(std::string_view bytes)>;

// send_checked, then the whole body (statuses in `extra_ok` pass as well);
// the bytes and the trace id.
rt::awaitable<Result<Decoded<std::string>>> send_and_read_body(
    HttpTransport transport, RequestBuilder request, std::span<const std::uint16_t> extra_ok = {});

// send_and_read_body, then `decode`; a decoding failure is JsonAtPath.
template <class T>
rt::awaitable<Result<Decoded<T>>> send_and_decode_with(HttpTransport transport,
                                                       RequestBuilder request,
                                                       BodyDecoder<T> decode,
                                                       std::span<const std::uint16_t> extra_ok = {}) {
  auto body = co_await send_and_read_body(std::move(transport), std::move(request), extra_ok);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto value = decode(body->value);
  if (!value)
    co_return std::unexpected(ClientError::json_at_path(std::move(value.error())));
  co_return Decoded<T>{std::move(*value), std::move(body->trace_id)};
}

// Reads one value of T from the start of `bytes` (leading white space
// skipped); what follows the value is not looked at.
template <class T>
std::expected<T, json::PathError> decode_body(std::string_view bytes) {
  json::TextReader reader(bytes);
  T value{};
  if (!json::Codec<T>::read(reader, value))
    return std::unexpected(json::PathError{reader.path(), std::move(reader.err)});
  return value;
}

// send_checked, read the whole body, decode it as the record T.
template <class T>
rt::awaitable<Result<Decoded<T>>> send_and_decode(HttpTransport transport, RequestBuilder request) {
  return send_and_decode_with<T>(std::move(transport), std::move(request), &decode_body<T>);
}

// As send_and_decode, with the statuses in `extra_ok` decoded like a 2xx answer.
template <class T>
rt::awaitable<Result<Decoded<T>>> send_and_decode_accepting(HttpTransport transport,
                                                            RequestBuilder request,
                                                            std::vector<std::uint16_t> extra_ok) {
  co_return co_await send_and_decode_with<T>(std::move(transport), std::move(request),
                                             &decode_body<T>, extra_ok);
}

// The body as one free JSON value (white space before it skipped, anything
// after it ignored).
rt::awaitable<Result<Decoded<json::Value>>> send_and_decode_json_value(HttpTransport transport,
                                                                        RequestBuilder request);

// One dispatched Server-Sent Event.
using StreamEvent = http::SseEvent;

// The events of one streamed answer, read incrementally. Consumed by one task
// at a time; dropping it ends the transfer.
class EventStream {
 public:
  EventStream(EventStream&&) noexcept;
  EventStream& operator=(EventStream&&) noexcept;
  ~EventStream();

  // The next event; none at the end of the body. A failure of the body or
  // of the decoder is an EventSource item ("UTF8 error: ...", "Parse error:
  // ...", "Transport error: ..."); the stream ends after it.
  rt::awaitable<std::optional<Result<StreamEvent>>> next_event();
  // The same for every event already decoded, at least one: none at the end
  // of the body. A failure comes after the events decoded before it. The
  // events stay in the stream's own buffer (they may be moved from) until
  // the next call, so a batch costs no copy.
  rt::awaitable<Result<std::span<StreamEvent>>> next_events();
  // Hands the events of the next piece of the body to `on_event` as views
  // valid during the call (no copy of their data); false at the end of the
  // body. A failure comes after the events decoded before it.
  using EventViewSink = std::function<void(const http::SseEventView&)>;
  rt::awaitable<Result<bool>> next_each(EventViewSink on_event);
  // The next event's data as one JSON value; data that is not exactly one JSON
  // value is a Json item, and the stream goes on.
  rt::awaitable<std::optional<Result<json::Value>>> next_json();

  struct Impl;
  explicit EventStream(std::unique_ptr<Impl> impl);

 private:
  rt::awaitable<void> read_piece(const EventViewSink& on_event);
  rt::awaitable<void> fill();
  std::unique_ptr<Impl> impl_;
};

// The events of a streamed answer whose status the caller has already
// checked (requests with their own method or headers, such as the sandbox
// daemon's run stream).
EventStream event_stream_of(http::StreamedResponse body);

struct OpenedEventStream {
  std::string trace_id;
  EventStream events;
};

// GET base_url + path with "Accept: text/event-stream", a fresh traceparent
// and the time-out rule, sent on the HTTP client directly (no middleware). A
// send failure is the Http variant; a non-2xx answer is the error that
// check_status gives, before any event is read.
rt::awaitable<Result<OpenedEventStream>> open_event_stream(HttpTransport transport,
                                                           std::string path);

// The platform API's name for the same request (build logs, request progress).
inline rt::awaitable<Result<OpenedEventStream>> build_api_request(HttpTransport transport,
                                                                  std::string path) {
  return open_event_stream(std::move(transport), std::move(path));
}

}  // namespace cloud::sdk
