// The client: a request run through the hops of its redirects to its answer,
// whole or streamed. The engine's parts are in client/.
#include "foundation/http/http_client.h"

#include "foundation/http/client/request.h"

#include <boost/asio/post.hpp>

namespace cloud::http {

using detail::curl_follows_itself;
using detail::hop_deadline;
using detail::Hops;
using detail::make_error;
using detail::next_hop;
using detail::prepare;
using detail::start;
using detail::Transfer;
namespace asio = boost::asio;

Client::Client(ClientOptions options) : pool_(std::make_shared<detail::Pool>(std::move(options))) {}
Client::~Client() = default;

const ClientOptions& Client::options() const { return pool_->options; }

namespace {
// The redirect's own body is read to its end, not kept: the connection
// stays usable.
awaitable<std::expected<void, Error>> drain(std::shared_ptr<Transfer> t) {
  StreamedResponse redirect(std::move(t));
  co_return co_await redirect.discard();
}

// Runs a request and the hops of the redirects that curl does not follow
// itself, then makes the answer from the transfer that ends the chain (a
// streamed one has its final headers, its body still to come).
template <class Out, class Answer>
awaitable<std::expected<Out, Error>> run_hops(std::shared_ptr<detail::Pool> pool, Request request,
                                              bool streaming, Answer answer) {
  Hops hops{request.max_redirects, request.max_redirects > 0, false};
  // Only hops of our own need a deadline of their own.
  const auto deadline = hops.follow && !curl_follows_itself(request) ? hop_deadline(request.timeout) : std::nullopt;
  for (;;) {
    auto prepared = prepare(pool, std::move(request), streaming, hops);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    auto t = std::move(*prepared);
    std::expected<void, Error> r;
    try {
      r = co_await start(t);
    } catch (const boost::system::system_error&) {
      asio::post(t->lane->strand, [t] { t->abandon(make_error(Error::Kind::Cancelled, "request cancelled")); });
      co_return std::unexpected(make_error(Error::Kind::Cancelled, "request cancelled"));
    }
    if (!r) co_return std::unexpected(std::move(r.error()));
    // A streamed body cannot be sent twice: its 307 or 308 is the answer.
    if (!t->redirects_here() ||
        ((t->status == 307 || t->status == 308) && std::holds_alternative<StreamBody>(t->request.body))) {
      co_return answer(std::move(t));
    }
    if (streaming) {
      auto drained = co_await drain(t);
      if (!drained) co_return std::unexpected(std::move(drained.error()));
    }
    auto next = next_hop(*t, hops, deadline, request);
    if (!next) co_return std::unexpected(std::move(next.error()));
  }
}
}  // namespace

awaitable<std::expected<Response, Error>> Client::send(Request request) const {
  return run_hops<Response>(pool_, std::move(request), false, [](std::shared_ptr<Transfer> t) {
    // The transfer has finished: nothing touches it any more.
    Response out;
    out.status = t->status;
    out.headers = std::move(t->headers);
    out.body = std::move(t->body);
    out.effective_url = std::move(t->effective_url);
    out.http_version = t->http_version;
    return out;
  });
}

awaitable<std::expected<StreamedResponse, Error>> Client::send_streamed(Request request) const {
  return run_hops<StreamedResponse>(pool_, std::move(request), true, [](std::shared_ptr<Transfer> t) {
    // Final headers are fixed once announced; later callbacks only touch the body.
    StreamedResponse out(t);
    out.status = t->status;
    out.headers = t->headers;
    out.effective_url = t->effective_url;
    out.http_version = t->http_version;
    return out;
  });
}

}  // namespace cloud::http
