#include "core/client.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <vector>

#include "foundation/crypto/random.h"
#include "foundation/json/reader.h"
#include "foundation/http/sse.h"
#include "foundation/text/utf8.h"

namespace cloud::sdk {
namespace {

template <std::size_t N>
std::string random_hex_id() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::array<unsigned char, N> bytes{};
  // An all-zero id is invalid trace context; draw again (practically never).
  do {
    crypto::random_bytes(bytes);
  } while (std::ranges::all_of(bytes, [](unsigned char b) { return b == 0; }));
  std::string out;
  out.reserve(2 * N);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

std::string u128_decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return {out.rbegin(), out.rend()};
}

// Sends a built request through the transport's chain.
rt::awaitable<Result<Response>> dispatch(const HttpTransport& transport, http::Request request) {
  request.max_redirects = transport.max_redirects();
  MiddlewareNext chain(&transport.middleware(), 0, &transport.http_client());
  auto sent = co_await chain.run(std::move(request));
  if (!sent) co_return std::unexpected(ClientError(std::move(sent.error())));
  co_return Response(std::move(*sent), transport.answer_limit());
}

// Sends `request` with a fresh trace context; the trace id and the answer.
rt::awaitable<Result<CheckedResponse>> send_traced(const HttpTransport& transport,
                                                   RequestBuilder request) {
  auto built = std::move(request).build();
  if (!built) co_return std::unexpected(std::move(built.error()));
  std::string trace_id = add_trace_headers(transport.request_timeout(), *built);
  auto response = co_await dispatch(transport, std::move(*built));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return CheckedResponse{std::move(*response), std::move(trace_id)};
}

}  // namespace

// ---- trace context and time-out -------------------------------------------

TraceContext make_traceparent() {
  std::string trace_id = random_hex_id<16>();
  std::string value = "00-" + trace_id + "-" + random_hex_id<8>() + "-01";
  return {std::move(value), std::move(trace_id)};
}

void apply_request_timeout(const std::optional<RequestTimeout>& timeout, http::Request& request) {
  if (!request.timeout && timeout) request.timeout = timeout->saturated();
  if (!timeout) return;
  unsigned __int128 ms = timeout->whole_millis();
  if (ms == 0) return;
  set_header(request.headers, kTimeoutHeader, u128_decimal(ms));
}

std::string add_trace_headers(const std::optional<RequestTimeout>& timeout,
                              http::Request& request) {
  TraceContext tc = make_traceparent();
  set_header(request.headers, "traceparent", std::move(tc.header_value));
  apply_request_timeout(timeout, request);
  return std::move(tc.trace_id);
}

rt::awaitable<std::expected<http::StreamedResponse, MiddlewareError>> MiddlewareNext::run(
    http::Request request) const {
  if (index_ < chain_->size())
    co_return co_await (*chain_)[index_]->handle(std::move(request),
                                                 MiddlewareNext(chain_, index_ + 1, client_));
  auto sent = co_await client_->send_streamed(std::move(request));
  if (!sent) co_return std::unexpected(MiddlewareError{std::move(sent.error())});
  co_return std::move(*sent);
}

// ---- Response -------------------------------------------------------------

rt::awaitable<Result<std::string>> Response::bytes(std::size_t front) {
  if (limit_) {
    auto kept = co_await bytes_at_most(*limit_);
    if (!kept) co_return std::unexpected(std::move(kept.error()));
    if (!*kept) {
      co_return std::unexpected(ClientError::http(http::Error{
          http::Error::Kind::Other,
          "the answer's body is larger than the limit of " + std::to_string(*limit_) + " bytes",
          {}}));
    }
    if (front > 0) (*kept)->insert(0, front, '\0');
    co_return std::move(**kept);
  }
  auto body = co_await r_.read_all(front);
  if (!body) co_return std::unexpected(ClientError::http(std::move(body.error())));
  co_return std::move(*body);
}

rt::awaitable<Result<std::optional<std::string>>> Response::bytes_at_most(std::size_t limit) {
  if (auto announced = announced_length(r_.headers); announced && *announced > limit)
    co_return std::optional<std::string>();
  // Piece by piece: the engine holds back what is not asked for. The pieces
  // are kept as they came and joined once at the end, so that no growing
  // buffer is copied and left behind: a refused body costs about the limit.
  std::vector<std::string> pieces;
  std::size_t kept = 0;
  for (;;) {
    auto chunk = co_await r_.next_chunk();
    if (!chunk) co_return std::unexpected(ClientError::http(std::move(chunk.error())));
    if (chunk->empty()) break;
    if (chunk->size() > limit - kept) co_return std::optional<std::string>();
    kept += chunk->size();
    chunk->shrink_to_fit();  // the engine's buffer may be twice the piece
    pieces.push_back(std::move(*chunk));
  }
  if (pieces.size() == 1) co_return std::optional<std::string>(std::move(pieces.front()));
  std::string out;
  out.reserve(kept);
  for (auto& piece : pieces) {
    out += piece;
    std::string().swap(piece);
  }
  co_return std::optional<std::string>(std::move(out));
}

std::optional<std::uint64_t> announced_length(const http::Headers& headers) {
  if (auto te = http::find_header(headers, "transfer-encoding")) return std::nullopt;
  auto cl = http::find_header(headers, "content-length");
  if (!cl) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
  if (ec != std::errc{} || end != cl->data() + cl->size()) return std::nullopt;
  return n;
}

rt::awaitable<std::string> Response::text_or(std::string_view fallback) {
  auto body = co_await bytes();
  if (!body || body->empty()) co_return std::string(fallback);
  co_return text::to_utf8_lossy(*body);
}

rt::awaitable<void> Response::discard() { (void)co_await r_.discard(); }

rt::awaitable<std::string> read_body_text_or(Response& response, std::string_view fallback) {
  co_return co_await response.text_or(fallback);
}

rt::awaitable<Result<Response>> check_status(Response response) {
  const std::uint16_t status = response.status();
  if (status == 401)
    co_return std::unexpected(ClientError::unauthorized(co_await response.text_or("Unauthorized")));
  if (status == 403)
    co_return std::unexpected(ClientError::forbidden(co_await response.text_or("Forbidden")));
  if (status >= 500 && status <= 599)
    co_return std::unexpected(ClientError::server(status, co_await response.text_or("Server error")));
  if (!is_success(status))
    co_return std::unexpected(
        ClientError::server(status, co_await response.text_or("Request failed")));
  co_return std::move(response);
}

// ---- send operations ------------------------------------------------------

rt::awaitable<Result<Response>> send_raw(HttpTransport transport, RequestBuilder request) {
  auto sent = co_await send_traced(transport, std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::move(sent->response);
}

rt::awaitable<Result<CheckedResponse>> send_checked(HttpTransport transport,
                                                    RequestBuilder request) {
  auto sent = co_await send_traced(transport, std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto checked = co_await check_status(std::move(sent->response));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return CheckedResponse{std::move(*checked), std::move(sent->trace_id)};
}

rt::awaitable<Result<Response>> send_checked_without_trace_id(HttpTransport transport,
                                                              RequestBuilder request) {
  auto sent = co_await send_checked(std::move(transport), std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::move(sent->response);
}

rt::awaitable<Result<std::string>> send_checked_and_read_text(HttpTransport transport,
                                                              RequestBuilder request) {
  auto sent = co_await send_checked_without_trace_id(std::move(transport), std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto body = co_await sent->bytes();
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return text::to_utf8_lossy(*body);
}

std::optional<ClientError> attach_multipart_form(RequestBuilder& request, http::MultipartForm form) {
  std::string content_type = form.content_type();
  auto body = std::move(form).body();
  if (!body) return ClientError::client(std::move(body.error()));
  request.header_str("Content-Type", content_type);
  request.body(std::move(*body));
  return std::nullopt;
}

rt::awaitable<Result<Decoded<std::string>>> send_and_read_body(
    HttpTransport transport, RequestBuilder request, std::span<const std::uint16_t> extra_ok) {
  auto sent = co_await send_traced(transport, std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  const std::uint16_t status = sent->response.status();
  if (!is_success(status) && std::find(extra_ok.begin(), extra_ok.end(), status) == extra_ok.end()) {
    // Every status outside 2xx fails the check.
    auto checked = co_await check_status(std::move(sent->response));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
  }
  auto body = co_await sent->response.bytes();
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return Decoded<std::string>{std::move(*body), std::move(sent->trace_id)};
}

rt::awaitable<Result<Decoded<json::Value>>> send_and_decode_json_value(HttpTransport transport,
                                                                        RequestBuilder request) {
  co_return co_await send_and_decode_with<json::Value>(
      std::move(transport), std::move(request),
      [](std::string_view bytes) -> std::expected<json::Value, json::PathError> {
        json::TextReader reader(bytes);
        json::Value value;
        // Only the first value counts; what follows it is not looked at.
        if (!reader.value_tree(value)) return std::unexpected(json::PathError{reader.path(), reader.err});
        return value;
      });
}

// ---- event streams --------------------------------------------------------

struct EventStream::Impl {
  http::StreamedResponse body;
  http::SseDecoder decoder;
  std::vector<http::SseEvent> ready;
  std::size_t next = 0;
  bool done = false;  // the body ended or failed; nothing more will be read
  std::optional<ClientError> failure;  // handed out after the events decoded before it

  // The failure, once.
  std::optional<ClientError> take_failure() { return std::exchange(failure, std::nullopt); }

  explicit Impl(http::StreamedResponse r) : body(std::move(r)) {}
};

EventStream::EventStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventStream::EventStream(EventStream&&) noexcept = default;
EventStream& EventStream::operator=(EventStream&&) noexcept = default;
EventStream::~EventStream() = default;

EventStream event_stream_of(http::StreamedResponse body) {
  return EventStream(std::make_unique<EventStream::Impl>(std::move(body)));
}

// Reads the next piece of the body and hands every event it completes to
// `on_event`; a failure is kept for after them.
rt::awaitable<void> EventStream::read_piece(const EventViewSink& on_event) {
  Impl& s = *impl_;
  auto chunk = co_await s.body.next_chunk();
  if (!chunk) {
    s.done = true;
    s.failure = ClientError::event_source("Transport error: " + chunk.error().text);
    co_return;
  }
  auto fed = chunk->empty() ? s.decoder.finish(s.ready) : s.decoder.feed_each(*chunk, on_event);
  if (chunk->empty()) s.done = true;
  if (!fed) {
    // Events completed before the fault are still handed out first. A body
    // past the bound would be past it again: that failure is not transient.
    s.done = true;
    s.failure = ClientError::event_source(fed.error().display(),
                                          fed.error().kind != http::SseError::Kind::Parse);
  }
}

// Reads on until an event is ready, or the body failed or ended.
rt::awaitable<void> EventStream::fill() {
  Impl& s = *impl_;
  const EventViewSink keep = [&s](const http::SseEventView& e) {
    s.ready.push_back(StreamEvent{std::string(e.type), std::string(e.data), e.id});
  };
  while (s.next == s.ready.size() && !s.failure && !s.done) {
    s.ready.clear();
    s.next = 0;
    co_await read_piece(keep);
  }
}

rt::awaitable<Result<bool>> EventStream::next_each(EventViewSink on_event) {
  Impl& s = *impl_;
  if (s.next < s.ready.size()) {
    for (; s.next < s.ready.size(); ++s.next) {
      const StreamEvent& e = s.ready[s.next];
      on_event(http::SseEventView{e.type, e.data, e.id});
    }
    co_return true;
  }
  if (!s.failure && !s.done) co_await read_piece(on_event);
  if (auto e = s.take_failure()) co_return std::unexpected(std::move(*e));
  co_return !s.done;
}

rt::awaitable<std::optional<Result<StreamEvent>>> EventStream::next_event() {
  Impl& s = *impl_;
  if (s.next == s.ready.size()) co_await fill();
  if (s.next < s.ready.size()) co_return Result<StreamEvent>(std::move(s.ready[s.next++]));
  if (auto e = s.take_failure()) co_return Result<StreamEvent>(std::unexpected(std::move(*e)));
  co_return std::nullopt;
}

rt::awaitable<Result<std::span<StreamEvent>>> EventStream::next_events() {
  Impl& s = *impl_;
  if (s.next == s.ready.size()) co_await fill();
  if (s.next < s.ready.size()) {
    std::span<StreamEvent> batch(s.ready);
    batch = batch.subspan(s.next);
    s.next = s.ready.size();
    co_return batch;
  }
  if (auto e = s.take_failure()) co_return std::unexpected(std::move(*e));
  co_return std::span<StreamEvent>{};
}

rt::awaitable<std::optional<Result<json::Value>>> EventStream::next_json() {
  auto event = co_await next_event();
  if (!event) co_return std::nullopt;
  if (!*event) co_return Result<json::Value>(std::unexpected(std::move(event->error())));
  auto value = json::parse((*event)->data);
  if (!value) co_return Result<json::Value>(std::unexpected(ClientError::json(std::move(value.error()))));
  co_return Result<json::Value>(std::move(*value));
}

rt::awaitable<Result<OpenedEventStream>> open_event_stream(HttpTransport transport,
                                                           std::string path) {
  TraceContext trace = make_traceparent();
  RequestBuilder builder = transport.request("GET", path);
  builder.header_str("Accept", "text/event-stream").header_str("traceparent", trace.header_value);
  auto built = std::move(builder).build();
  if (!built) co_return std::unexpected(std::move(built.error()));
  http::Request request = std::move(*built);
  apply_request_timeout(transport.request_timeout(), request);
  request.max_redirects = transport.max_redirects();

  auto sent = co_await transport.http_client().send_streamed(std::move(request));
  if (!sent) co_return std::unexpected(ClientError::http(std::move(sent.error())));
  // A refused stream is the same error a checked send gives, before any event.
  auto checked = co_await check_status(Response(std::move(*sent)));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return OpenedEventStream{
      std::move(trace.trace_id),
      event_stream_of(std::move(checked->stream()))};
}

}  // namespace cloud::sdk
