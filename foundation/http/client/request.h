// Setting a request up on a transfer, and the hops of the redirects the
// engine follows itself. Private to foundation/http.
#pragma once

#include "foundation/http/client/transfer.h"

#include <chrono>
#include <optional>

namespace cloud::http::detail {

// Sent to the origin of the request only.
bool is_credential_header(std::string_view name);

// curl keeps a custom method on every redirect and, for 301 to 303, drops
// the body under it: it follows only a body-less GET or HEAD itself; the
// hops of other requests are made by run_hops.
bool curl_follows_itself(const Request& r);

// A transfer for `req` on the pool's lane for this thread, its handle set
// up: URL and protocols, trust, time limits, method and body, and headers
// (credentials left out once a hop has crossed to another origin).
std::expected<std::shared_ptr<Transfer>, Error> prepare(const std::shared_ptr<Pool>& pool,
                                                        Request req, bool streaming, Hops hops);

// When a request's time limit runs out, if it has one: the limit covers
// every hop of its redirects, as it does where curl follows them.
std::optional<std::chrono::steady_clock::time_point> hop_deadline(const std::optional<std::chrono::nanoseconds>& limit);

// The request of the next hop after a redirect answer of a request that curl
// does not follow itself: 301 to 303 turn any other method into a
// GET without its body, 307 and 308 repeat method and body.
std::expected<void, Error> next_hop(Transfer& t, Hops& hops,
                                    std::optional<std::chrono::steady_clock::time_point> deadline, Request& next);

}  // namespace cloud::http::detail
