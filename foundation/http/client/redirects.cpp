// The hops of the redirects that curl does not follow itself: where the next
// request goes, what it keeps of the last one, and the time it has left.
#include "foundation/http/client/request.h"

#include "foundation/text/secret_text.h"

#include <algorithm>
#include <utility>

namespace cloud::http::detail {

namespace {

// Scheme, host and port of `url` (default port filled in); empty when it
// does not parse.
std::string origin_key(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string key;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    for (auto [which, flags] : {std::pair{CURLUPART_SCHEME, 0u}, std::pair{CURLUPART_HOST, 0u},
                                std::pair{CURLUPART_PORT, unsigned(CURLU_DEFAULT_PORT)}}) {
      if (curl_url_get(u, which, &part, flags) != CURLUE_OK || !part) {
        key.clear();
        break;
      }
      for (const char* c = part; *c; ++c) key.push_back(lower(*c));
      key.push_back('\n');
      curl_free(part);
      part = nullptr;
    }
  }
  curl_url_cleanup(u);
  return key;
}


}  // namespace

// When a request's time limit runs out, if it has one: the limit covers
// every hop of its redirects, as it does where curl follows them.
std::optional<std::chrono::steady_clock::time_point> hop_deadline(const std::optional<std::chrono::nanoseconds>& limit) {
  constexpr auto kFar = std::chrono::hours(24 * 365 * 100);
  if (!limit || *limit >= kFar) return std::nullopt;
  return std::chrono::steady_clock::now() + std::max(*limit, std::chrono::nanoseconds(0));
}

// The request of the next hop after a redirect answer of a request that curl
// does not follow itself: 301 to 303 turn any other method into a
// GET without its body, 307 and 308 repeat method and body.
std::expected<void, Error> next_hop(Transfer& t, Hops& hops,
                                    std::optional<std::chrono::steady_clock::time_point> deadline, Request& next) {
  const bool repeat = t.status == 307 || t.status == 308;
  if (hops.left <= 0) return std::unexpected(t.curl_error(CURLE_TOO_MANY_REDIRECTS));
  if (!t.redirect_url) return std::unexpected(make_error(Error::Kind::Other, "the redirect location is not a usable URL"));
  const std::string& to = *t.redirect_url;
  const std::string scheme = to.substr(0, to.find(':'));
  if (!iequals(scheme, "http") && !iequals(scheme, "https"))
    return std::unexpected(t.curl_error(CURLE_UNSUPPORTED_PROTOCOL));
  next = std::move(t.request);
  const std::string from_origin = origin_key(next.url);
  if (from_origin.empty() || from_origin != origin_key(to)) hops.crossed = true;
  if (hops.crossed) {
    // Wiped before the erase moves the others over them.
    for (auto& h : next.headers)
      if (is_credential_header(h.name)) text::wipe(h.value);
    std::erase_if(next.headers, [](const Header& h) { return is_credential_header(h.name) || iequals(h.name, "Host"); });
  }
  if (!repeat) {
    if (next.method != "GET" && next.method != "HEAD") next.method = "GET";
    wipe_secret_body(next);
    next.body = std::monostate{};
    std::erase_if(next.headers, [](const Header& h) {
      return iequals(h.name, "Content-Type") || iequals(h.name, "Content-Length") ||
             iequals(h.name, "Transfer-Encoding") || iequals(h.name, "Content-Encoding");
    });
  }
  next.url = to;
  --hops.left;
  if (deadline) {
    const auto left = *deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0))
      return std::unexpected(t.curl_error(CURLE_OPERATION_TIMEDOUT));
    next.timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
  }
  return {};
}

}  // namespace cloud::http::detail
