/*
 * Opens client WebSocket connections and carries messages over them as coroutines. Connecting
 * checks the header values, resolves the host on a detached thread, dials the endpoints in turn,
 * adds TLS when asked, and then runs the HTTP upgrade. Received bytes go from the socket into one
 * frame buffer, which serves both the upgrade answer and the messages after it; an outgoing
 * payload is masked into a single frame and written whole. Two flags tie the directions together:
 * close_sent refuses further sends and ended refuses further reads. There is no queue for readers,
 * so one read must finish before the next starts.
 */
#include "foundation/http/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "foundation/codec/base64.h"
#include "foundation/http/http_client.h"
#include "foundation/http/tls_policy.h"
#include "foundation/http/websocket_frames.h"
#include "foundation/text/secret_text.h"

namespace cloud::ws {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// An upgrade answer is a few hundred bytes; this only stops a peer that
// never ends its header section.
constexpr std::size_t kMaxResponseHead = 64 * 1024;
// Bytes asked of the socket per read: one TLS record's worth.
constexpr std::size_t kReadChunk = 16 * 1024;

// System errors also carry their number and a text such as "Connection refused (os error 111)",
// the Linux form of ECONNREFUSED. Codes of other categories, such as TLS or resolver ones, give
// just their message, since their numbers are not errno values.
Error io_error(const boost::system::error_code& ec) {
  Error e{Error::Kind::Io, "", 0, 0};
  if (ec.category() == boost::system::system_category() ||
      ec.category() == asio::error::get_system_category()) {
    e.os_code = ec.value();
    e.text = std::string(std::strerror(ec.value())) + " (os error " + std::to_string(ec.value()) + ")";
  } else {
    e.text = ec.message();
  }
  return e;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a byte such as 0xC3 becomes where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A TLS peer that drops the connection without close_notify gives stream_truncated instead of eof;
// fill reports both as Ended and not as an I/O error.
bool stream_ended(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Throws when the generator fails, so no mask or key is built from unfilled bytes.
void random_bytes(std::uint8_t* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::bad_alloc();
}

// The system resolver cannot be interrupted, and Asio's resolver runs every
// lookup of an io_context on one thread: a lookup that never answers would
// hold the connect past its deadline and queue every later lookup behind it.
// So each lookup runs on a thread of its own which a cancelled connect
// abandons; the thread then touches only the state it shares with this call.
using Endpoints = std::vector<tcp::endpoint>;
using LookupSignature = void(boost::system::error_code, Endpoints);

// State shared by the lookup thread, the cancellation handler and the posted completion. The
// thread holds a strong reference, so a lookup abandoned by its caller still has valid state to
// return to.
template <class Handler>
struct Lookup {
  using Executor = asio::associated_executor_t<Handler, asio::io_context::executor_type>;
  // Members are initialised in the order they are declared, and slot is read from *handler, so
  // handler must stay declared before it.
  Lookup(Handler h, Executor ex)
      : handler(std::move(h)), work(asio::make_work_guard(ex)), slot(asio::get_associated_cancellation_slot(*handler)) {}

  std::mutex mutex;
  std::optional<Handler> handler;  // empty once the call has been answered
  // Keeps the executor's context from running out of work while the lookup thread is all that is
  // pending.
  asio::executor_work_guard<Executor> work;
  asio::cancellation_slot slot;

  // The first answer wins, the lookup's or the cancellation's; the handler
  // runs on its own executor, where the slot may be cleared safely.
  static void answer(const std::shared_ptr<Lookup>& self, boost::system::error_code ec, Endpoints found) {
    std::optional<Handler> h;
    {
      // The lookup thread and a cancellation can get here at the same time. Whichever takes the
      // handler under the lock answers; the other finds it empty and returns, so the handler runs
      // once.
      std::lock_guard lock(self->mutex);
      if (!self->handler) return;
      h.emplace(std::move(*self->handler));
      self->handler.reset();
    }
    auto ex = self->work.get_executor();
    // Posted, not called: this may be running inside the slot's own cancellation handler, and
    // clearing the slot there would destroy the lambda being executed. The slot is cleared before
    // the handler runs, so the resumed code finds it free for its next operation.
    asio::post(ex, [h = std::move(*h), slot = self->slot, ec, found = std::move(found)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec, std::move(found));
    });
    // Released after the post, so the queued completion takes over keeping the context busy. Just
    // the winning answer reaches this line, so it needs no lock.
    self->work.reset();
  }
};

// Maps getaddrinfo results to Asio errors. EAI_SYSTEM means the cause is in errno, so it becomes a
// system error, which io_error then shows with its number.
boost::system::error_code lookup_error(int rc) {
  switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return asio::error::host_not_found;
    case EAI_AGAIN: return asio::error::host_not_found_try_again;
    case EAI_SERVICE: return asio::error::service_not_found;
    case EAI_MEMORY: return asio::error::no_memory;
    case EAI_SYSTEM: return {errno, asio::error::get_system_category()};
    default: return asio::error::no_recovery;
  }
}

template <class Token>
auto async_lookup(std::string host, std::uint16_t port, Token&& token) {
  auto initiate = [](auto handler, std::string host, std::uint16_t port) {
    using H = decltype(handler);
    // Read before the handler is moved into the state. A handler without an executor of its own
    // completes on the runtime's io_context.
    auto ex = asio::get_associated_executor(handler, rt::runtime().io().get_executor());
    auto state = std::make_shared<Lookup<H>>(std::move(handler), ex);
    if (state->slot.is_connected()) {
      // Assigned before the thread starts, so a fast answer cannot clear the slot before this
      // handler is in it. The weak reference keeps the slot from prolonging the state's life; once
      // the state is gone, a late cancellation does nothing.
      state->slot.assign([weak = std::weak_ptr<Lookup<H>>(state)](asio::cancellation_type) {
        if (auto s = weak.lock()) Lookup<H>::answer(s, asio::error::operation_aborted, {});
      });
    }
    auto run = [state, host = std::move(host), port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      // Without a socket type, getaddrinfo may list each address once per type, and connect would
      // then dial the same endpoint repeatedly.
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_ADDRCONFIG;
      addrinfo* list = nullptr;
      const std::string service = std::to_string(port);
      const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
      Endpoints found;
      // Keeps the resolver's order, which is the order connect tries. An address too large for an
      // endpoint is skipped before the copy, which would otherwise run past the endpoint's
      // storage.
      for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        tcp::endpoint e;
        if (a->ai_addrlen > e.capacity()) continue;
        std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
        e.resize(a->ai_addrlen);
        found.push_back(e);
      }
      if (list != nullptr) ::freeaddrinfo(list);
      Lookup<H>::answer(state, rc == 0 ? boost::system::error_code{} : lookup_error(rc), std::move(found));
    };
    try {
      // The closure moved into the thread holds its own copy of state, so the one here is still
      // usable when no thread can be started.
      std::thread(std::move(run)).detach();
    } catch (const std::system_error& e) {
      // No thread to be had (the process's or the system's limit): the
      // connect fails like a lookup that found nothing, instead of throwing.
      Lookup<H>::answer(state, boost::system::error_code(e.code().value(), asio::error::get_system_category()), {});
    }
  };
  return asio::async_initiate<Token, LookupSignature>(std::move(initiate), token, std::move(host), port);
}

}  // namespace

struct Connection::Impl {
  tcp::socket plain{rt::runtime().io()};
  // Declared before tls so that it is destroyed after the stream built on it. When tls is set it
  // owns the socket and plain stays unopened; fill and write choose the stream by that pointer.
  std::unique_ptr<asio::ssl::context> tls_context;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls;
  FrameReader frames;

  // Set once a Close frame is about to go out, or when a timed-out write may have left a cut
  // frame. From then on send and close are refused.
  bool close_sent = false;
  // Set when the stream or its framing can give nothing more; read then answers Ended without
  // touching the socket.
  bool ended = false;

  Impl(std::size_t max_frame, std::size_t max_message) : frames(max_frame, max_message) {}

  // One socket read appended to the frame buffer; a deadline that passes
  // first gives Timeout and keeps whatever arrived meanwhile.
  rt::awaitable<Result<void>> fill(std::optional<Clock::time_point> deadline) {
    // Checked before reading: a peer whose bytes are always ready would
    // otherwise win every race against a timer that has already fired.
    if (deadline && Clock::now() >= *deadline) {
      co_return std::unexpected(Error{Error::Kind::Timeout, "read timed out", 0, 0});
    }
    // The socket writes straight into the frame buffer, so nothing else may use that buffer until
    // commit below records how many bytes arrived.
    const auto room = frames.prepare(kReadChunk);
    auto buffer = asio::buffer(room.data(), room.size());
    boost::system::error_code ec;
    std::size_t n = 0;
    bool timed_out = false;
    if (!deadline) {
      if (tls) {
        std::tie(ec, n) = co_await tls->async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
      } else {
        std::tie(ec, n) = co_await plain.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
      }
    } else {
      // The read races the timer. wait_for_one cancels the loser, but the group completes only
      // when both operations have finished, so the buffer is no longer in use once this resumes.
      asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
      using asio::experimental::make_parallel_group;
      using asio::experimental::wait_for_one;
      if (tls) {
        auto [order, read_ec, got, timer_ec] =
            co_await make_parallel_group(tls->async_read_some(buffer, asio::deferred),
                                         timer.async_wait(asio::deferred))
                .async_wait(wait_for_one(), asio::use_awaitable);
        ec = read_ec;
        n = got;
        // order[0] is the index of the operation that finished first: 0 for the read, 1 for the
        // timer.
        timed_out = order[0] == 1;
      } else {
        auto [order, read_ec, got, timer_ec] =
            co_await make_parallel_group(plain.async_read_some(buffer, asio::deferred),
                                         timer.async_wait(asio::deferred))
                .async_wait(wait_for_one(), asio::use_awaitable);
        ec = read_ec;
        n = got;
        timed_out = order[0] == 1;
      }
    }
    frames.commit(n);
    // Bytes outrank both a timeout and an error. If the timer fires first but the read still
    // brought 512 bytes, they are committed and the call succeeds, so no part of a frame is lost.
    if (n > 0) co_return Result<void>{};
    // ended stays false here, so a later read can go on from the bytes already buffered.
    if (timed_out) co_return std::unexpected(Error{Error::Kind::Timeout, "read timed out", 0, 0});
    ended = true;
    if (!ec || stream_ended(ec)) {
      co_return std::unexpected(Error{Error::Kind::Ended, "connection closed", 0, 0});
    }
    co_return std::unexpected(io_error(ec));
  }

  // A deadline that passes first leaves the connection usable only when no
  // byte went out: a cut frame (or TLS record) cannot be followed by anything.
  rt::awaitable<Result<void>> write(std::span<const std::uint8_t> bytes,
                                    std::optional<Clock::time_point> deadline = std::nullopt) {
    boost::system::error_code ec;
    const auto buffer = asio::buffer(bytes.data(), bytes.size());
    if (!deadline) {
      if (tls) {
        std::tie(ec, std::ignore) = co_await asio::async_write(*tls, buffer, asio::as_tuple(asio::use_awaitable));
      } else {
        std::tie(ec, std::ignore) = co_await asio::async_write(plain, buffer, asio::as_tuple(asio::use_awaitable));
      }
      if (ec) co_return std::unexpected(io_error(ec));
      co_return Result<void>{};
    }
    // Nothing has been handed to the stream yet, so this timeout leaves the connection usable.
    if (Clock::now() >= *deadline) co_return std::unexpected(Error{Error::Kind::Timeout, "write timed out", 0, 0});
    asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
    using asio::experimental::make_parallel_group;
    using asio::experimental::wait_for_one;
    std::size_t n = 0;
    bool timed_out = false;
    if (tls) {
      auto [order, write_ec, sent, timer_ec] =
          co_await make_parallel_group(asio::async_write(*tls, buffer, asio::deferred),
                                       timer.async_wait(asio::deferred))
              .async_wait(wait_for_one(), asio::use_awaitable);
      ec = write_ec;
      n = sent;
      timed_out = order[0] == 1;
    } else {
      auto [order, write_ec, sent, timer_ec] =
          co_await make_parallel_group(asio::async_write(plain, buffer, asio::deferred),
                                       timer.async_wait(asio::deferred))
              .async_wait(wait_for_one(), asio::use_awaitable);
      ec = write_ec;
      n = sent;
      timed_out = order[0] == 1;
    }
    if (timed_out) {
      // For TLS a count of 0 proves nothing: it counts plaintext of finished writes, while part of
      // an encrypted record may already be on the wire. So any timed-out TLS write ends the
      // connection, and a plain one does so from the first byte sent.
      if (n > 0 || tls) {
        ended = true;
        close_sent = true;
      }
      co_return std::unexpected(Error{Error::Kind::Timeout, "write timed out", 0, 0});
    }
    if (ec) co_return std::unexpected(io_error(ec));
    co_return Result<void>{};
  }

  rt::awaitable<Result<void>> send_frame(Opcode op, std::span<const std::uint8_t> payload,
                                         std::optional<Clock::time_point> deadline = std::nullopt) {
    std::vector<std::uint8_t> frame;
    // 14 is the longest client header: 2 fixed bytes, 8 of extended length and 4 of mask.
    frame.reserve(payload.size() + 14);
    // The top bit marks the final fragment, so each message goes out as one frame. A text frame,
    // opcode 1 in RFC 6455, starts with 0x81.
    frame.push_back(static_cast<std::uint8_t>(0x80u | static_cast<unsigned>(op)));
    const std::size_t n = payload.size();
    // The top bit of the second byte says that the payload is masked, as a client's must be.
    // Lengths below 126 fit beside it, so 5 gives 0x85. A length of 300 gives 0xFE and then 1, 44,
    // since 1 * 256 + 44 = 300. From 65536 on, 0xFF is followed by eight bytes, high byte first.
    if (n < 126) {
      frame.push_back(static_cast<std::uint8_t>(0x80u | n));
    } else if (n <= 0xFFFF) {
      frame.push_back(0x80u | 126u);
      frame.push_back(static_cast<std::uint8_t>(n >> 8));
      frame.push_back(static_cast<std::uint8_t>(n));
    } else {
      frame.push_back(0x80u | 127u);
      for (int shift = 56; shift >= 0; shift -= 8) {
        frame.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> shift));
      }
    }
    // RFC 6455 wants a fresh, unpredictable mask for every frame, so it is drawn here and not kept
    // in the connection.
    std::uint8_t mask[4];
    random_bytes(mask, sizeof mask);
    frame.insert(frame.end(), mask, mask + 4);
    const std::size_t at = frame.size();
    frame.resize(at + n);
    // i & 3 is i modulo 4: payload byte 5 is combined with mask[1]. The peer undoes it with the
    // same operation.
    for (std::size_t i = 0; i < n; ++i) frame[at + i] = payload[i] ^ mask[i & 3];
    co_return co_await write(frame, deadline);
  }

  rt::awaitable<Result<Message>> read(std::optional<Clock::time_point> deadline) {
    if (ended) co_return std::unexpected(Error{Error::Kind::Ended, "connection closed", 0, 0});
    for (;;) {
      // The buffer is tried before the socket, so a message that has already arrived whole is
      // returned even when the deadline has passed. An error means broken framing, after which no
      // frame boundary can be found again; an empty result means more bytes are needed.
      auto next = frames.next();
      if (!next) {
        ended = true;
        co_return std::unexpected(std::move(next.error()));
      }
      if (!*next) {
        auto filled = co_await fill(deadline);
        if (!filled) co_return std::unexpected(std::move(filled.error()));
        continue;
      }
      Message m = std::move(**next);
      if (m.kind == Opcode::Close) {
        // If this side sent its Close first, the peer's frame is the reply and gets no second
        // answer.
        if (!close_sent) {
          // Answer with the peer's status code, as RFC 6455 asks.
          std::span<const std::uint8_t> code(m.payload.data(), std::min<std::size_t>(2, m.payload.size()));
          // Set before the answer is awaited, so a send started while it is being written is
          // refused instead of following a Close frame. The outcome is ignored because the peer
          // may already be gone, and its Close message is still handed to the caller.
          close_sent = true;
          (void)co_await send_frame(Opcode::Close, code.size() == 2 ? code : std::span<const std::uint8_t>());
        }
        ended = true;
      }
      co_return m;
    }
  }

  // The opening handshake on a connected (and, for wss, TLS) stream.
  rt::awaitable<Result<void>> upgrade(const ConnectOptions& o) {
    // The 16 random bytes become a 24-character base64 key. The same key goes to
    // check_upgrade_answer at the end, so the answer is judged against this request.
    std::uint8_t nonce[16];
    random_bytes(nonce, sizeof nonce);
    const std::string key =
        codec::base64_encode(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
    std::pair<std::string, std::string> fixed[] = {
        {"Host", o.host_header},
        {"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", key},
    };
    std::vector<std::pair<std::string, std::string>> added;
    // The request text is sized before it is built, so that no outgrown
    // buffer keeps a header line; it and the copies go with the upgrade.
    std::string request;
    // The destructor runs on every way out, including an early return, an exception or the
    // destruction of a suspended coroutine. It holds references, so it must be declared after both
    // objects to run before they are destroyed.
    struct WipeCopies {
      std::vector<std::pair<std::string, std::string>>& added;
      std::string& request;
      ~WipeCopies() {
        http::wipe_header_values(added);
        text::wipe(request);
      }
    } wipe_copies{added, request};
    added.reserve(o.headers.size());  // a short value moved on growth would stay in the old block
    for (const auto& [name, value] : o.headers) {
      // A caller's header with the name of a fixed one, compared by header_name_equals, replaces
      // its value in place, so the name is not sent twice. Other names are added in lower case.
      auto same = std::find_if(std::begin(fixed), std::end(fixed),
                               [&](const auto& h) { return header_name_equals(h.first, name); });
      if (same != std::end(fixed)) {
        same->second = value;
      } else {
        added.emplace_back(lower(name), value);
      }
    }
    // This is the exact length of the request. The literal covers the 17 bytes around the target,
    // and the 4 added per header are ": " and the line end, so "Host" with an 11-byte value takes
    // 19.
    std::size_t room = std::string_view("GET  HTTP/1.1\r\n\r\n").size() + o.target.size();
    for (const auto& [name, value] : fixed) room += name.size() + value.size() + 4;
    for (const auto& [name, value] : added) room += name.size() + value.size() + 4;
    request.reserve(room);
    request += "GET ";
    request += o.target;
    request += " HTTP/1.1\r\n";
    auto append = [&](const std::string& name, const std::string& value) {
      request += name;
      request += ": ";
      request += value;
      request += "\r\n";
    };
    for (const auto& [name, value] : fixed) append(name, value);
    for (const auto& [name, value] : added) append(name, value);
    request += "\r\n";
    auto sent = co_await write(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    if (!sent) co_return std::unexpected(std::move(sent.error()));

    std::size_t head_end = 0;
    for (;;) {
      const auto seen_bytes = frames.buffered();
      std::string_view seen(reinterpret_cast<const char*>(seen_bytes.data()), seen_bytes.size());
      // The whole buffer is searched again after each read, since the blank line may be split
      // between two reads. The size limit is tested after the search, so a head whose end has
      // arrived is accepted first.
      if (auto at = seen.find("\r\n\r\n"); at != std::string_view::npos) {
        head_end = at + 4;
        break;
      }
      if (seen.size() > kMaxResponseHead) co_return std::unexpected(protocol_error("HTTP response head too large"));
      // No deadline is set during the handshake; a caller that wants a limit has to cancel the
      // connect.
      auto filled = co_await fill(std::nullopt);
      if (!filled) {
        // Before the upgrade is complete an ended stream is a failed handshake, so it is reported
        // as a protocol error and not as an ordinary end of messages.
        if (filled.error().kind == Error::Kind::Ended) {
          co_return std::unexpected(protocol_error("connection closed before the upgrade response ended"));
        }
        co_return std::unexpected(std::move(filled.error()));
      }
    }
    ended = false;
    const auto head_bytes = frames.buffered().first(head_end);
    // Copied because head_bytes is a view of the frame buffer, and the head is removed from that
    // buffer before it is checked.
    const std::string head(reinterpret_cast<const char*>(head_bytes.data()), head_end);
    // What follows the head is the first of the peer's frames.
    frames.consume(head_end);
    co_return check_upgrade_answer(head, key);
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because destroying the unique_ptr needs the full type.
Connection::~Connection() = default;

// Takes the options by value, so they live in the coroutine across every suspension and can be
// wiped on exit. A failure at any step destroys the local socket or Impl, which closes the
// connection.
rt::awaitable<Result<std::unique_ptr<Connection>>> Connection::connect(ConnectOptions o) {
  struct WipeHeaders {
    std::vector<std::pair<std::string, std::string>>& headers;
    ~WipeHeaders() { http::wipe_header_values(headers); }
  } wipe_headers{o.headers};
  // A value that cannot stand in a header line stops the request before any
  // connection exists; the text names the header, never its value.
  for (const auto& [name, value] : o.headers) {
    for (unsigned char c : value) {
      // CR or LF would end the header line and let the value start another one. Tab is the one
      // control character allowed; bytes from 0x80 up are refused too, so a UTF-8 "é" (0xC3 0xA9)
      // fails.
      if (c >= 0x80 || (c < 0x20 && c != '\t') || c == 0x7F) {
        co_return std::unexpected(
            protocol_error("value of header `" + lower(name) + "` cannot be written into the request"));
      }
    }
  }
  auto impl = std::make_unique<Impl>(o.max_frame, o.max_message);

  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  // A literal address needs no lookup, and so no thread; ec is used here just to tell the two
  // cases apart.
  const auto literal = asio::ip::make_address(o.host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, o.port);
  } else {
    auto [rec, found] = co_await async_lookup(o.host, o.port, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return std::unexpected(io_error(rec));
    endpoints = std::move(found);
  }
  // The error reported if the lookup succeeds with an empty list; otherwise the last failed
  // attempt replaces it.
  boost::system::error_code last = asio::error::host_not_found;
  bool connected = false;
  tcp::socket socket(rt::runtime().io());
  for (const auto& endpoint : endpoints) {
    // async_connect opens a closed socket with the endpoint's own protocol. Without this close, a
    // socket left open by a failed IPv4 attempt could not be used for an IPv6 address. On the
    // first pass there is nothing to close.
    socket.close(ec);
    auto [cec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!cec) {
      connected = true;
      break;
    }
    last = cec;
  }
  if (!connected) co_return std::unexpected(io_error(last));

  if (o.tls) {
    impl->tls_context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    // Applied before the stream is created, because an SSL object takes its settings from the
    // context at creation.
    if (!http::apply_tls_policy(impl->tls_context->native_handle()))
      co_return std::unexpected(protocol_error("no trusted root certificates"));
    impl->tls = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket), *impl->tls_context);
    // ec is reset and the host parsed again; the condition is true when the host is not a literal
    // address. The name sent here and the name check below must both be set before the handshake,
    // which uses them.
    if (ec = {}; asio::ip::make_address(o.host, ec), ec) {
      // Server Name Indication carries host names only, never addresses,
      // and never the final dot.
      const std::string name(http::tls_server_name(o.host));
      if (name.empty() || SSL_set_tlsext_host_name(impl->tls->native_handle(), name.c_str()) != 1) {
        ERR_clear_error();
        co_return std::unexpected(protocol_error("invalid TLS server name `" + o.host + "`"));
      }
    }
    if (!http::hold_to_name(SSL_get0_param(impl->tls->native_handle()), o.host))
      co_return std::unexpected(protocol_error("invalid TLS server name `" + o.host + "`"));
    auto [hec] = co_await impl->tls->async_handshake(asio::ssl::stream_base::client,
                                                     asio::as_tuple(asio::use_awaitable));
    if (hec) {
      // OpenSSL keeps its error queue per thread, so entries left here could be taken for the
      // failure of another connection's next operation on this thread.
      ERR_clear_error();
      co_return std::unexpected(io_error(hec));
    }
  } else {
    impl->plain = std::move(socket);
  }
  auto upgraded = co_await impl->upgrade(o);
  if (!upgraded) co_return std::unexpected(std::move(upgraded.error()));
  co_return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

rt::awaitable<Result<Message>> Connection::read(std::optional<Clock::time_point> deadline) {
  co_return co_await impl_->read(deadline);
}

// Sends the payload as one complete frame. After a Timeout the connection may be closed for
// sending, in which case the next call is refused by the check below.
rt::awaitable<Result<void>> Connection::send(Opcode kind, std::span<const std::uint8_t> payload,
                                             std::optional<Clock::time_point> deadline) {
  if (impl_->close_sent) co_return std::unexpected(protocol_error("Trying to work with closed connection"));
  co_return co_await impl_->send_frame(kind, payload, deadline);
}

// Sends a Close frame without a status code and does not wait for the reply. The caller can keep
// reading: messages still on their way are delivered until the peer's Close arrives.
rt::awaitable<Result<void>> Connection::close() {
  if (impl_->close_sent) co_return std::unexpected(protocol_error("Trying to work with closed connection"));
  // Set before the write, so a send started while this one is suspended is refused, and a failed
  // write does not reopen the sending side.
  impl_->close_sent = true;
  co_return co_await impl_->send_frame(Opcode::Close, {});
}

}  // namespace cloud::ws
