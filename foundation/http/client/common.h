// Shared internals of the HTTP engine: its limits and the small helpers every
// part of it uses. Private to foundation/http: Asio and curl stay out of the
// public header.
#pragma once

#include "foundation/http/http_client.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace cloud::http::detail {

namespace asio = boost::asio;

// Unread body kept per streamed transfer before the transfer pauses.
constexpr std::size_t kStreamHighWater = 256 * 1024;
// A whole body read at once is reserved up front from its Content-Length up
// to this size; a larger announced length grows as the bytes arrive.
constexpr std::uint64_t kMaxBodyReserve = std::uint64_t(1) << 30;
// Of a reserved body, the pages this far ahead of the bytes received are
// mapped on another thread rather than faulted in one by one by curl's.
constexpr std::size_t kPrefaultAhead = 16 << 20;
// curl's receive buffer: larger reads mean fewer calls and wake-ups per
// megabyte on fast links.
constexpr long kReceiveBuffer = 512 * 1024;
// Time limits at or beyond this many milliseconds mean "no limit" (curl
// adds them to the clock, so keep far from overflow).
constexpr long long kNoLimitMs = 1LL << 53;

using Strand = asio::strand<asio::io_context::executor_type>;

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

inline std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Wraps an Asio completion handler so that it can be stored and completed
// later from the pool's strand; it resumes on its own executor. Deferred, not
// posted: the strand's handler is about to end, so the same worker picks the
// completion up instead of waking another thread for it.
template <class Arg, class Handler>
std::move_only_function<void(Arg)> deferred(Handler h) {
  return [h = std::move(h)](Arg a) mutable {
    auto ex = asio::get_associated_executor(h);
    asio::defer(ex, [h = std::move(h), a = std::move(a)]() mutable { std::move(h)(std::move(a)); });
  };
}

inline Error make_error(Error::Kind kind, std::string text) { return Error{kind, std::move(text), {}}; }

inline void scrub(std::string& text, std::string_view secret) {
  if (secret.size() < 2) return;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "");
  }
}

}  // namespace cloud::http::detail
