// Shared request steps of the image build paths.
#include "images/image_http.h"

#include "foundation/json/json.h"
#include "foundation/text/reason_phrase.h"

namespace cloud::sdk {

using E = SandboxImageBuildError;

std::string http_status_text(std::uint16_t status) {
  return std::to_string(status) + " " + std::string(text::reason_phrase(status));
}

// A client error of another variant stays a client error, even if it carries an HTTP error.
E build_send_failure(ClientError e) {
  if (e.variant() == ErrorVariant::Http && e.http_error() != nullptr)
    return E::http_request(*e.http_error());
  return E::client(std::move(e));
}

E build_body_failure(ClientError e) {
  // The variant is not checked here: an attached HTTP error is passed on as it is, and an error
  // without one keeps only its display text.
  if (e.http_error() != nullptr) return E::http_request(*e.http_error());
  http::Error h;
  h.text = e.display();
  return E::http_request(std::move(h));
}

rt::awaitable<BuildResult<JsonAnswer>> read_json_answer(Response& response) {
  auto bytes = co_await response.bytes();
  if (!bytes) co_return std::unexpected(build_body_failure(std::move(bytes.error())));
  auto value = json::parse(*bytes, json::ObjectOrder::Sorted);
  if (!value) {
    http::Error h;
    h.text = "error decoding response body: " + value.error().text();
    co_return std::unexpected(E::http_request(std::move(h)));
  }
  // The text is moved out only after the parse, which reads the same bytes.
  co_return JsonAnswer{std::move(*bytes), std::move(*value)};
}

// The transport is held by reference and `refused` as a view, and both are used after suspension,
// so they must outlive the awaited call.
rt::awaitable<BuildResult<JsonAnswer>> send_for_json(const HttpTransport& transport,
                                                     RequestBuilder request,
                                                     std::string_view refused) {
  auto sent = co_await send_raw(transport, std::move(request));
  if (!sent) co_return std::unexpected(build_send_failure(std::move(sent.error())));
  if (sent->status() < 200 || sent->status() > 299) {
    // With `refused` "build refused", status 404 and body "no such id", the message is "build
    // refused (HTTP 404 Not Found): no such id".
    auto text = co_await sent->text_or("");
    co_return std::unexpected(E::message(std::string(refused) + " (HTTP " +
                                         http_status_text(sent->status()) + "): " + text));
  }
  // Awaited here because read_json_answer borrows the local response, which must live until the
  // body is read.
  co_return co_await read_json_answer(*sent);
}

rt::awaitable<BuildResult<JsonAnswer>> post_json(const HttpTransport& transport, std::string path,
                                                 std::string body, std::string_view refused) {
  auto request = transport.request("POST", path);
  request.json_body(std::move(body));
  co_return co_await send_for_json(transport, std::move(request), refused);
}

}  // namespace cloud::sdk
