/*
 * Builds the platform API's resource paths and runs the HTTP calls that use them. Most calls take
 * a finished path, while upserting an application and running a request build theirs from the
 * names they are given. Each call takes its transport by value, makes a request from it, sends it
 * through a checked sender and hands a failure back as the error side of its result. On success
 * the answer is dropped, returned as text or bytes, reduced to one field, or, for waiting,
 * followed as a stream of events. Nothing is kept between calls.
 */
#include "platform_api/platform_api_client.h"

#include <chrono>

#include "foundation/http/multipart.h"
#include "foundation/json/reader.h"
#include "foundation/text/utf8.h"
#include "foundation/url/url.h"
#include "platform_api/secrets_listing.h"

namespace cloud::sdk {
namespace {

// The output may be large and slow to produce; 300 s covers the whole
// exchange, body included.
constexpr RequestTimeout kOutputTimeout{300, 0};

// The root of each path built below. The name is encoded as a single path segment, so callers pass
// it raw; encoding it beforehand would encode it twice.
std::string namespace_prefix(std::string_view namespace_) {
  return "/v1/namespaces/" + url::encode_path_segment(namespace_);
}

// A GET whose whole body comes back as text, bad UTF-8 replaced.
rt::awaitable<Result<std::string>> get_text(HttpTransport transport, std::string path) {
  // The request is made before the transport is moved into the send; the other order would use a
  // moved-from transport.
  auto request = transport.request("GET", path);
  co_return co_await send_checked_and_read_text(std::move(transport), std::move(request));
}

// A DELETE whose answer is dropped unread.
rt::awaitable<Result<void>> delete_at(HttpTransport transport, std::string path) {
  // As in get_text, the request has to exist before the transport is given away.
  auto request = transport.request("DELETE", path);
  auto sent = co_await send_checked_without_trace_id(std::move(transport), std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return Result<void>();
}

// The header only when every byte is a tab or visible ASCII.
std::string visible_content_type(const http::Headers& headers) {
  // An absent header and an unusable one both give an empty string, so a caller cannot tell them
  // apart and neither fails the call.
  auto v = http::find_header(headers, "Content-Type");
  if (!v) return {};
  for (unsigned char c : *v) {
    // Space (0x20) up to "~" (0x7e) passes, so "text/plain; charset=utf-8" is kept whole, while a
    // single byte such as 0x0a or 0xc3 discards the entire value.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  }
  return std::string(*v);
}

}  // namespace

std::string applications_path(std::string_view namespace_) {
  return namespace_prefix(namespace_) + "/applications";
}

// Extends the collection path by one encoded segment. A POST to this same path starts a request in
// api_client_run_request.
std::string application_path(std::string_view namespace_, std::string_view application) {
  return applications_path(namespace_) + "/" + url::encode_path_segment(application);
}

// Namespace "ns", application "app", request "r1" and tail "output" give
// "/v1/namespaces/ns/applications/app/requests/r1/output"; an empty tail ends the path at "r1",
// with no trailing slash.
std::string request_path(std::string_view namespace_, std::string_view application,
                         std::string_view request_id, std::string_view tail) {
  std::string out = application_path(namespace_, application) + "/requests/" +
                    url::encode_path_segment(request_id);
  // The tail goes in as written, unlike the names before it: a slash in it separates segments, and
  // anything needing encoding must already be encoded.
  if (!tail.empty()) out.append("/").append(tail);
  return out;
}

std::string secrets_path(std::string_view namespace_) {
  return namespace_prefix(namespace_) + "/secrets";
}

std::string sandbox_image_path(std::string_view namespace_, std::string_view image_name) {
  return namespace_prefix(namespace_) + "/sandbox-images/" + url::encode_path_segment(image_name);
}

// ---- applications ---------------------------------------------------------

rt::awaitable<Result<std::string>> api_client_applications_json(HttpTransport transport,
                                                                       std::string path) {
  co_return co_await get_text(std::move(transport), std::move(path));
}

rt::awaitable<Result<std::string>> api_client_application_manifest_json(
    HttpTransport transport, std::string path) {
  co_return co_await get_text(std::move(transport), std::move(path));
}

rt::awaitable<Result<void>> api_client_delete_application(HttpTransport transport,
                                                                 std::string path) {
  co_return co_await delete_at(std::move(transport), std::move(path));
}

// The path stops at the namespace's applications, so no application name is taken here. Archive,
// manifest and upgrade flag travel together in one form, the flag as the text "true" or "false".
rt::awaitable<Result<void>> api_client_upsert_application(HttpTransport transport,
                                                                 std::string namespace_,
                                                                 std::string manifest_json,
                                                                 std::string code_zip,
                                                                 bool upgrade_running_requests) {
  http::MultipartForm form;
  // The archive's type travels as a part of its own, not as a part header.
  form.file("code", "code.zip", std::move(code_zip))
      .text("code_content_type", "application/zip")
      .text("application", std::move(manifest_json))
      .text("upgrade_requests_to_latest_code", upgrade_running_requests ? "true" : "false");
  auto request = transport.request("POST", applications_path(namespace_));
  // A form that cannot be attached ends the call here, before anything is sent.
  if (auto failure = attach_multipart_form(request, std::move(form)))
    co_return std::unexpected(std::move(*failure));
  auto sent = co_await send_checked_without_trace_id(transport, std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return Result<void>();
}

// ---- requests -------------------------------------------------------------

rt::awaitable<Result<std::string>> api_client_run_request(HttpTransport transport,
                                                                 std::string namespace_,
                                                                 std::string application,
                                                                 std::vector<RequestInput> inputs) {
  auto request = transport.request("POST", application_path(namespace_, application));
  request.header_str("Accept", "application/json");
  // A lone input named "0" becomes the raw body under its own content type. One input named "x",
  // or two of whatever names, go as a multipart form instead, and no inputs at all leave the POST
  // without a body.
  if (inputs.size() == 1 && inputs[0].name == "0") {
    request.header_str("Content-Type", inputs[0].content_type);
    request.body(std::move(inputs[0].data));
  } else if (!inputs.empty()) {
    http::MultipartForm form;
    for (auto& input : inputs) {
      // The name serves as both part name and file name, so it is copied once before the original
      // is moved into the form.
      std::string name = input.name;
      form.file(std::move(name), std::move(input.name), std::move(input.data),
                std::move(input.content_type));
    }
    if (auto failure = attach_multipart_form(request, std::move(form)))
      co_return std::unexpected(std::move(*failure));
  }
  auto sent = co_await send_checked_without_trace_id(transport, std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto body = co_await sent->bytes();
  if (!body) co_return std::unexpected(std::move(body.error()));
  // Bad UTF-8 is replaced before parsing, and the text is kept because the error for a missing id
  // quotes it.
  std::string text = text::to_utf8_lossy(*body);
  auto value = json::parse(text);
  if (!value) co_return std::unexpected(ClientError::json(std::move(value.error())));
  const json::Value* id = value->find("request_id");
  // An id of another type counts as missing: {"request_id": 7} ends in the client error below,
  // whereas malformed JSON has already returned a JSON error.
  if (id == nullptr || !id->is_string()) {
    co_return std::unexpected(
        ClientError::client("missing request_id in run request response body: " + text));
  }
  co_return id->as_string();
}

rt::awaitable<Result<void>> api_client_wait_on_request_completion(HttpTransport transport,
                                                                         std::string path) {
  // The stream's status is checked before any event is read: a 401 or 404 is
  // that error at once rather than an empty stream retried to its end.
  auto opened = co_await build_api_request(std::move(transport), std::move(path));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  while (true) {
    auto item = co_await opened->events.next_json();
    // The end of the stream is not completion: leaving the loop leads to the event source error
    // after it.
    if (!item) break;
    // An error item ends the wait at once; this loop does not reopen the stream.
    if (!*item) co_return std::unexpected(std::move(item->error()));
    const json::Value& value = **item;
    // Only the presence of the key counts, not what it holds, so success says that the request
    // finished and not how. Other events are skipped.
    if (value.is_object() && value.find("RequestFinished") != nullptr) co_return Result<void>();
  }
  co_return std::unexpected(
      ClientError::event_source("progress stream ended before request completion"));
}

rt::awaitable<Result<std::string>> api_client_request_metadata_json(HttpTransport transport,
                                                                           std::string path) {
  co_return co_await get_text(std::move(transport), std::move(path));
}

rt::awaitable<Result<RequestOutput>> api_client_request_output_bytes(HttpTransport transport,
                                                                            std::string path) {
  auto request = transport.request("GET", path);
  // Set on this request alone, since the other calls here leave the timeout as the transport made
  // it.
  request.timeout(kOutputTimeout);
  auto sent = co_await send_checked_without_trace_id(transport, std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // A missing or unusable type leaves this empty and the output is still returned.
  std::string content_type = visible_content_type(sent->headers());
  auto body = co_await sent->bytes();
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return RequestOutput{std::move(*body), std::move(content_type)};
}

// ---- sandbox images -------------------------------------------------------

rt::awaitable<Result<void>> api_client_delete_sandbox_image(HttpTransport transport,
                                                                   std::string path) {
  co_return co_await delete_at(std::move(transport), std::move(path));
}

// ---- secrets --------------------------------------------------------------

rt::awaitable<Result<std::string>> api_client_list_secrets_json(HttpTransport transport,
                                                                       std::string path,
                                                                       std::int32_t page_size) {
  // The page size is not added to the request; it is used only when the listing is made from the
  // body.
  auto request = transport.request("GET", path);
  auto sent = co_await send_checked_without_trace_id(transport, std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto body = co_await sent->bytes();
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return secrets_listing_json(*body, page_size);
}

}  // namespace cloud::sdk
