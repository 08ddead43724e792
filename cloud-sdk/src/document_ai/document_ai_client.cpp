/*
 * Builds each document AI request, sends it through send_raw and turns what comes back into JSON
 * text. Generic requests and uploads share one path: the answer is read whole and serialised,
 * whatever its status. Event parsing takes its own path, because it must look at the status before
 * it treats the body as a stream. Failures travel back in the Result, and the coroutines take
 * their arguments by value so that these outlive each suspension.
 */
#include "document_ai/document_ai_client.h"

#include <span>
#include <utility>

#include "foundation/http/multipart.h"
#include "foundation/text/ascii.h"
#include "foundation/http/sse.h"
#include "foundation/json/writer.h"
#include "foundation/text/utf8.h"
#include "foundation/url/url.h"

namespace cloud::sdk {
namespace {

// Tab and visible ASCII only: anything else could not be handed on as text.
bool is_plain_header_value(std::string_view value) {
  // The cast to unsigned char matters: bytes from 128 up would be negative in a signed char. An
  // empty value passes.
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

// An error status is no failure here: a 404 comes back as JSON text with status_code 404. Only a
// failed send or a failed body read gives an error.
rt::awaitable<Result<std::string>> send_and_collect(HttpTransport transport,
                                                    RequestBuilder request) {
  auto sent = co_await send_raw(std::move(transport), std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto collected = co_await collect_document_ai_response(std::move(*sent));
  if (!collected) co_return std::unexpected(std::move(collected.error()));
  co_return serialize_document_ai_response(*collected);
}

}  // namespace

rt::awaitable<Result<DocumentAIResponse>> collect_document_ai_response(Response response) {
  DocumentAIResponse out;
  out.status_code = response.status();
  for (const http::Header& h : response.headers()) {
    // An unacceptable value is skipped, not stored empty, so a later bad duplicate leaves the
    // earlier good value in place.
    if (is_plain_header_value(h.value)) out.headers[text::ascii_lower(h.name)] = h.value;
  }
  auto body = co_await response.bytes();
  if (!body) co_return std::unexpected(std::move(body.error()));
  out.body = text::to_utf8_lossy(*body);
  co_return out;
}

rt::awaitable<Result<std::string>> document_ai_request(HttpTransport transport, std::string method,
                                                       std::string path,
                                                       std::optional<json::Value> body) {
  // The view points into `path`, which the coroutine owns. "//files/a" is sent as "files/a".
  std::string_view relative = path;
  while (relative.starts_with('/')) relative.remove_prefix(1);
  RequestBuilder request = transport.request(method, relative);
  if (body) request.json_body(json::to_string(*body));
  co_return co_await send_and_collect(std::move(transport), std::move(request));
}

rt::awaitable<Result<std::string>> document_ai_upload_file(HttpTransport transport,
                                                           std::string file_name,
                                                           std::string content) {
  http::MultipartForm form;
  form.file("file", std::move(file_name), std::move(content));
  // Taken before body() consumes the form, since the header must name the same boundary as the
  // body.
  const std::string content_type = form.content_type();
  auto body = std::move(form).body();
  if (!body)
    co_return std::unexpected(ClientError::http(
        http::Error{http::Error::Kind::Request, "builder error: " + body.error(), {}}));
  RequestBuilder request = transport.request("PUT", "files");
  request.header_str("content-type", content_type).body(std::move(*body));
  co_return co_await send_and_collect(std::move(transport), std::move(request));
}

rt::awaitable<Result<std::vector<std::string>>> document_ai_parse_events(HttpTransport transport,
                                                                         std::string parse_id) {
  RequestBuilder request =
      transport.request("GET", "parse/" + url::encode_path_segment(parse_id));
  // An id such as "a/b" has become "parse/a%2Fb" by now, so it cannot add a path segment.
  request.header_str("accept", "text/event-stream");
  auto sent = co_await send_raw(transport, std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // The status comes first: an error page is never read as events, and
  // every refusal, 401 and 403 included, is the server's answer.
  const std::uint16_t status = sent->status();
  if (!is_success(status)) {
    auto text = co_await sent->bytes();
    co_return std::unexpected(ClientError::server(
        status, text ? text::to_utf8_lossy(*text) : std::string("request failed")));
  }
  EventStream stream = event_stream_of(std::move(sent->stream()));
  std::vector<std::string> events;
  // An empty batch marks the end of the stream. The caller gets nothing until then, as all events
  // are gathered first, in arrival order.
  for (;;) {
    auto batch = co_await stream.next_events();
    if (!batch) co_return std::unexpected(std::move(batch.error()));
    if (batch->empty()) break;
    for (http::SseEvent& e : *batch)
      events.push_back(serialize_document_ai_event({std::move(e.type), std::move(e.data)}));
  }
  co_return events;
}

}  // namespace cloud::sdk
