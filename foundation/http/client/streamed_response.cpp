// The streamed response: the body read piece by piece or at once on the
// transfer's strand, and the transfer abandoned when the response is dropped.
#include "foundation/http/http_client.h"

#include "foundation/http/client/transfer.h"

#include <new>
#include <optional>

namespace cloud::http {

using detail::make_error;
using detail::on_own_thread;
using detail::on_strand;
using detail::Transfer;
namespace asio = boost::asio;

StreamedResponse::StreamedResponse(std::shared_ptr<detail::Transfer> t) : t_(std::move(t)) {}
StreamedResponse::StreamedResponse(StreamedResponse&&) noexcept = default;
StreamedResponse& StreamedResponse::operator=(StreamedResponse&& o) noexcept {
  if (this != &o) {
    if (t_ && !ended_) {
      auto t = std::move(t_);
      asio::post(t->lane->strand, [t] { t->abandon(make_error(Error::Kind::Cancelled, "response dropped")); });
    }
    t_ = std::move(o.t_);
    ended_ = std::exchange(o.ended_, false);
    status = o.status;
    headers = std::move(o.headers);
    effective_url = std::move(o.effective_url);
    http_version = o.http_version;
  }
  return *this;
}

StreamedResponse::~StreamedResponse() {
  // A transfer that is over needs no removal on its strand.
  if (t_ && !ended_) {
    auto t = std::move(t_);
    asio::post(t->lane->strand, [t] { t->abandon(make_error(Error::Kind::Cancelled, "response dropped")); });
  }
}

namespace {
// Runs `wait` on the strand for the next piece of the body; a cancelled
// awaiting coroutine abandons the transfer.
template <class Wait>
awaitable<std::expected<std::string, Error>> body_piece(std::shared_ptr<Transfer> t, Wait wait) {
  using R = std::expected<std::string, Error>;
  try {
    auto op = on_strand<R>(t, std::move(wait));
    co_return co_await std::move(op);
  } catch (const boost::system::system_error&) {
    asio::post(t->lane->strand, [t] { t->abandon(make_error(Error::Kind::Cancelled, "request cancelled")); });
    co_return std::unexpected(make_error(Error::Kind::Cancelled, "request cancelled"));
  }
}
}  // namespace

namespace {
// A caller's lane runs only while that thread waits in block_on: read from
// anywhere else, the wait would never end.
bool read_elsewhere(const Transfer& t) { return t.lane->caller_owned && rt::caller_io() != &t.lane->io; }
// A wait that is known to end at once (what it waits for is there), run on
// the thread of a caller's lane: no suspension, no trip through the
// io_context.
template <class R, class Wait>
R at_once(Transfer& t, Wait& wait) {
  std::optional<R> got;
  wait([&got](R r) { got = std::move(r); });
  if (!got) {
    // Not reached: the waiter would outlive `got`.
    t.chunk_waiter = nullptr;
    return std::unexpected(make_error(Error::Kind::Other, "a response piece was not ready"));
  }
  return std::move(*got);
}
Error elsewhere_error() {
  return make_error(Error::Kind::Other, "a response streamed in a blocking call is read outside that call");
}
}  // namespace

awaitable<std::expected<std::string, Error>> StreamedResponse::next_chunk() {
  using R = std::expected<std::string, Error>;
  if (!t_) co_return std::unexpected(make_error(Error::Kind::Other, "response already consumed"));
  if (read_elsewhere(*t_)) co_return std::unexpected(elsewhere_error());
  auto t = t_;
  // A named callable: GCC 12 mishandles closure temporaries in co_await.
  auto wait = [t](std::move_only_function<void(R)> w) mutable {
    t->chunk_waiter = std::move(w);
    t->deliver_chunks();
  };
  if (on_own_thread(*t) && (!t->body.empty() || t->finished)) {
    auto r = at_once<R>(*t, wait);
    if (!r || r->empty()) ended_ = true;
    co_return r;
  }
  auto op = body_piece(std::move(t), std::move(wait));
  auto r = co_await std::move(op);
  // The end, or a failure (the transfer ended or is being abandoned).
  if (!r || r->empty()) ended_ = true;
  co_return r;
}

awaitable<std::expected<std::string, Error>> StreamedResponse::read_all(std::size_t front) {
  using R = std::expected<std::string, Error>;
  if (!t_) co_return std::unexpected(make_error(Error::Kind::Other, "response already consumed"));
  if (read_elsewhere(*t_)) co_return std::unexpected(elsewhere_error());
  auto t = t_;
  // The rest of the body collects on the strand and comes back in one piece.
  auto wait = [t, front](std::move_only_function<void(R)> w) mutable {
    if (!t->collect) {
      t->collect = true;
      t->front = front;
      t->reserve_rest();
      try {
        t->body.insert(0, front, '\0');
      } catch (const std::bad_alloc&) {
        // The read fails rather than hand over a body without its front.
        Error e = make_error(Error::Kind::Other, "not enough memory for the response body");
        if (t->finished) {
          t->error = std::move(e);
        } else {
          t->abandon(std::move(e));
        }
      }
    }
    t->chunk_waiter = std::move(w);
    t->deliver_chunks();
    t->resume(CURLPAUSE_RECV);
  };
  if (on_own_thread(*t) && t->finished) {
    ended_ = true;
    co_return at_once<R>(*t, wait);
  }
  auto op = body_piece(std::move(t), std::move(wait));
  auto r = co_await std::move(op);
  ended_ = true;  // handed over only once the transfer is over
  co_return r;
}

awaitable<std::expected<void, Error>> StreamedResponse::discard() {
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (chunk->empty()) co_return std::expected<void, Error>{};
  }
}

}  // namespace cloud::http
