// Judging the artifact storage service's answers by status.
#include "artifact_storage/storage_answers.h"

namespace cloud::sdk {

rt::awaitable<Result<std::string>> read_success_body(Response response) {
  // Taken first, because reading the body comes later and the error needs both.
  const std::uint16_t status = response.status();
  // An unreadable body turns into empty text here, so the status is still reported.
  if (!is_success(status))
    co_return std::unexpected(ClientError::server(status, co_await response.text_or("")));
  auto body = co_await response.bytes();
  if (!body) {
    // A transport error gives its bare text; any other kind has none, so its display form is used.
    const http::Error* e = body.error().http_error();
    co_return std::unexpected(
        ClientError::client("bad response body: " + (e ? e->text : body.error().display())));
  }
  co_return std::move(*body);
}

rt::awaitable<Result<void>> require_ingest_success(Response response) {
  const std::uint16_t status = response.status();
  // Success returns without touching the body, so a caller learns nothing of its content.
  if (is_success(status)) co_return Result<void>{};
  co_return std::unexpected(ClientError::server(status, co_await response.text_or("")));
}

}  // namespace cloud::sdk
