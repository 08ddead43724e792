#pragma once
// How the artifact storage service's answers are judged: 2xx with the
// expected record, anything else a Server error carrying the body text.

#include <string>
#include <string_view>

#include "core/client.h"
#include "core/client_error.h"
#include "foundation/json/error.h"

namespace cloud::sdk {

// The whole body of a 2xx answer read as T (white space around it only):
// an unreadable body or another shape is Client "bad response body: {}";
// any other status is Server with the body text (empty when unreadable).
template <class T>
using AnswerReader = json::Result<T> (*)(std::string_view bytes);

rt::awaitable<Result<std::string>> read_success_body(Response response);

template <class T>
rt::awaitable<Result<T>> read_record_answer(Response response, AnswerReader<T> read) {
  auto body = co_await read_success_body(std::move(response));
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto value = read(*body);
  if (!value) co_return std::unexpected(ClientError::client("bad response body: error decoding response body"));
  co_return std::move(*value);
}

// Server {status, body text} for a non-2xx answer, nothing for 2xx (its body
// is not read).
rt::awaitable<Result<void>> require_ingest_success(Response response);

}  // namespace cloud::sdk
