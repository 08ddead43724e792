#pragma once
// The last steps of an artifact-storage request: the status check (the body
// text is the message, with no fallback), completing a request whose answer
// carries nothing, and reading a body of a known length.

#include <cstdint>
#include <optional>
#include <string>

#include "core/client.h"

namespace cloud::sdk {

// 2xx passes untouched (body unread); 401 Unauthorized, 403 Forbidden, any
// other status Server(status), each with the body text, possibly empty.
rt::awaitable<Result<Response>> check_artifact_storage_response(Response response);

// The whole body as UTF-8 with U+FFFD for bad sequences; empty when it
// cannot be read.
rt::awaitable<std::string> response_text_or_empty(Response response);

// The status check; on success `trace_id` comes back and the body is left
// unread.
rt::awaitable<Result<std::string>> send_expect_empty(Response response, std::string trace_id);

// The status check, then the whole body decoded as T, the failing member's
// path kept (JsonAtPath).
template <class T>
rt::awaitable<Result<T>> read_artifact_record(Response response) {
  auto checked = co_await check_artifact_storage_response(std::move(response));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto body = co_await checked->bytes();
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto value = decode_body<T>(*body);
  if (!value) co_return std::unexpected(ClientError::json_at_path(std::move(value.error())));
  co_return std::move(*value);
}

// Exactly `expected_len` bytes of body, or none: a Content-Length that
// differs, a body longer or shorter, a read error, or a length that cannot be
// reserved all give none.
rt::awaitable<std::optional<std::string>> read_response_bytes(Response response,
                                                              std::uint64_t expected_len);

}  // namespace cloud::sdk
