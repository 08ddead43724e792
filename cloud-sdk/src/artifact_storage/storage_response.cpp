// Status checks and body reads of artifact-storage answers.
#include "artifact_storage/storage_response.h"

#include <new>
#include <stdexcept>
#include <utility>

namespace cloud::sdk {

rt::awaitable<Result<Response>> check_artifact_storage_response(Response response) {
  // Kept in a local because the error is built from it after the body has been read.
  const std::uint16_t status = response.status();
  if (status >= 200 && status <= 299) co_return std::move(response);
  // A body that cannot be read becomes an empty message, so the caller still gets the error for
  // the status and not a read error.
  std::string text = co_await response.text_or("");
  if (status == 401) co_return std::unexpected(ClientError::unauthorized(std::move(text)));
  if (status == 403) co_return std::unexpected(ClientError::forbidden(std::move(text)));
  co_return std::unexpected(ClientError::server(status, std::move(text)));
}

rt::awaitable<std::string> response_text_or_empty(Response response) {
  co_return co_await response.text_or("");
}

rt::awaitable<Result<std::string>> send_expect_empty(Response response, std::string trace_id) {
  auto checked = co_await check_artifact_storage_response(std::move(response));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return std::move(trace_id);
}

rt::awaitable<std::optional<std::string>> read_response_bytes(Response response,
                                                              std::uint64_t expected_len) {
  const auto announced = announced_length(response.headers());
  // A wrong announced length is refused before any of the body is read.
  if (announced && *announced != expected_len) co_return std::nullopt;
  if (announced) {
    // Framed by its length, the body cannot run past it: it gathers in one
    // buffer reserved up front and comes back in one piece.
    auto whole = co_await response.stream().read_all();
    // The stream can still fail or end early, so the size is checked again.
    if (!whole || whole->size() != expected_len) co_return std::nullopt;
    co_return std::move(*whole);
  }
  std::string out;
  try {
    // Checked before the cast below, which could cut a 64-bit length where size_t is narrower.
    if (expected_len > out.max_size()) co_return std::nullopt;
    out.reserve(static_cast<std::size_t>(expected_len));
  } catch (const std::bad_alloc&) {
    co_return std::nullopt;
  } catch (const std::length_error&) {
    co_return std::nullopt;
  }
  for (;;) {
    auto chunk = co_await response.stream().next_chunk();
    if (!chunk) co_return std::nullopt;
    // An empty chunk marks the end of the body.
    if (chunk->empty()) break;
    // The subtraction cannot wrap, since out never grows past expected_len. With 10 expected and 8
    // gathered, a chunk of 3 exceeds the 2 left and gives none.
    if (chunk->size() > expected_len - out.size()) co_return std::nullopt;
    out += *chunk;
  }
  // The loop rules out a longer body; this rules out a shorter one.
  if (out.size() != expected_len) co_return std::nullopt;
  co_return std::move(out);
}

}  // namespace cloud::sdk
