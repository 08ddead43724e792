// The bounded repeat of one storage request.
#include "artifact_storage/direct_request.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <variant>

#include "artifact_storage/repo_request.h"

namespace cloud::sdk {

namespace {

constexpr std::chrono::milliseconds kFirstPause{50};
constexpr std::chrono::milliseconds kMaxHintedPause{2000};

bool retried_status(std::uint16_t s) { return s == 429 || (s >= 500 && s <= 599); }

}  // namespace

std::optional<std::uint64_t> parse_retry_after_secs(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return n;
}

std::chrono::milliseconds direct_retry_pause(int attempt, std::optional<std::uint64_t> hint_secs) {
  const std::chrono::milliseconds backoff = kFirstPause * (1 << attempt);
  if (!hint_secs) return backoff;
  // Compared in seconds first, so a huge hint cannot overflow.
  const auto hint = *hint_secs >= 2 ? kMaxHintedPause
                                     : std::chrono::milliseconds(*hint_secs * 1000);
  return std::min(std::max(backoff, hint), kMaxHintedPause);
}

rt::awaitable<Result<Response>> send_direct_with_retry(const ArtifactStorageClient& client,
                                                       RequestBuilder request) {
  auto built = std::move(request).build();
  if (!built) co_return std::unexpected(std::move(built.error()));
  if (std::holds_alternative<http::StreamBody>(built->body))
    co_return std::unexpected(ClientError::client("direct upload request body cannot be retried"));
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt + 1 >= kDirectAttempts;
    auto sent = co_await send_storage_request(client.http, *built);
    std::optional<std::uint64_t> hint;
    if (!sent) {
      if (last) co_return std::unexpected(std::move(sent.error()));
    } else {
      if (last || !retried_status(sent->status())) co_return std::move(*sent);
      if (auto v = http::find_header(sent->headers(), "retry-after")) hint = parse_retry_after_secs(*v);
      (void)co_await sent->stream().read_all();  // drained so the connection can be reused
    }
    if (!co_await rt::sleep(direct_retry_pause(attempt, hint)))
      co_return std::unexpected(ClientError::client("direct request was cancelled"));
  }
}

}  // namespace cloud::sdk
