// One transfer: a request's easy handle, what it received so far and who
// waits for it, and the way onto its lane's strand. Private to
// foundation/http.
#pragma once

#include "foundation/http/body_memory.h"
#include "foundation/http/client/pool.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <expected>

namespace cloud::http::detail {

// How one request's redirects are followed, across the transfers of its hops.
struct Hops {
  int left = 0;          // redirects that may still be followed
  bool follow = false;   // redirects are followed at all
  bool crossed = false;  // a hop left its origin: credentials are not sent any more
};

struct Transfer : std::enable_shared_from_this<Transfer> {
  Transfer(std::shared_ptr<Pool> p, std::shared_ptr<Lane> l) : pool(std::move(p)), lane(std::move(l)) {
    lane->load.fetch_add(1, std::memory_order_relaxed);
  }
  ~Transfer();

  std::shared_ptr<Pool> pool;  // options and spare handles
  std::shared_ptr<Lane> lane;  // where it runs
  EasyPtr handle;
  CURL* easy = nullptr;  // handle's
  Request request;
  // Redirects are followed by curl itself (a body-less GET or HEAD) or, for
  // other requests, by run_hops, which takes the target kept here.
  bool curl_follows = false;
  bool own_hops = false;
  std::optional<std::string> redirect_url;
  std::string url_userinfo, url_query;  // scrubbed from error texts
  char errbuf[CURL_ERROR_SIZE] = {};

  // The transfer's own time limit (kNoLimitMs: none), and when it runs out
  // once started.
  long long limit_ms = kNoLimitMs;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Its limit passed while one curl call read another connection, or its own:
  // a failure now is the time-out.
  bool over_limit = false;
  // Its caller gave it up. Set from the caller's thread, which may run while
  // one curl call holds the strand: the TLS record watch looks at it as it
  // looks at the deadline.
  std::atomic<bool> cancelled{false};
  // Its connection's TLS records are watched, and the close_notify arrived
  // there while it ran.
  bool tls_watched = false;
  bool close_notify = false;

  // The method is not safe to repeat: curl sends it again on its own on a
  // new connection when a kept one closed before any answer, after the
  // server may have read it whole. Once it went out, neither a second
  // request nor a new connection for it is let through.
  bool once_only = false;
  bool went_out = false;
  bool resend_refused = false;

  // The host the origin's certificate could not be held to (only a dot, two
  // final dots): the transfer fails naming it.
  std::optional<std::string> refused_tls_name;

  bool streaming = false;
  bool in_multi = false;
  bool finished = false;
  std::optional<Error> error;

  // Response; headers are those of the latest response seen.
  int status = 0;
  Headers headers;
  bool headers_final = false;
  // Streamed: the final answer is a success that came before the request
  // body went out whole, and waits to be handed over until it has.
  bool answer_held = false;
  // A status line was read and the blank line that ends its header section
  // not yet: a connection closed now cut the answer (curl calls that done).
  bool head_open = false;
  bool bad_length = false;  // the answer's Content-Length cannot frame its body
  std::string effective_url;
  int http_version = 0;
  std::string body;  // whole body, or the unread part of a stream
  // read_all: the rest of the body gathers in `body` without pausing and is
  // handed over in one piece at the end (one wake-up, no per-chunk copies).
  bool collect = false;
  std::uint64_t handed_out = 0;  // body bytes already given to the consumer
  std::size_t front = 0;         // read_all: bytes of no meaning before the body
  bool out_of_memory = false;    // the body could not grow; the transfer fails
  // Maps the reserved body's pages ahead of the bytes received; stopped when
  // the transfer ends, before the body can be handed over or freed (and
  // declared after `body`).
  std::unique_ptr<PrefaultAhead> prefault;

  int pause_mask = 0;  // CURLPAUSE_RECV / CURLPAUSE_SEND bits in force
  // curl asked to watch a socket for it. A transfer that took up a kept
  // connection and paused in the same curl call never was: its connection
  // still looks idle.
  bool watched = false;

  // File range body.
  int file_fd = -1;
  bool own_fd = false;
  std::uint64_t file_sent = 0;

  // Streamed request body.
  std::string upload;
  std::size_t upload_off = 0;
  bool upload_pending = false;
  bool upload_eof = false;
  bool upload_ended = false;       // curl was told of the source's end
  std::uint64_t upload_taken = 0;  // bytes the source has given so far
  std::optional<std::string> upload_error;
  asio::cancellation_signal upload_cancel;

  std::move_only_function<void(std::expected<void, Error>)> ready_waiter;
  std::move_only_function<void(std::expected<std::string, Error>)> chunk_waiter;

  void abandon(Error e);
  void finish(CURLcode code);
  // Marks the transfer over, once; false when it already was.
  bool end() {
    if (finished) return false;
    finished = true;
    lane->load.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }
  void headers_done();
  // The answer's body ends where its connection ends (HTTP/1 without a
  // length or chunked coding).
  bool delimited_by_close() const;
  // The answer is a redirect whose next hop is ours to make.
  bool redirects_here() const {
    return own_hops &&
           (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
           find_header(headers, "location").has_value();
  }
  void deliver_chunks();
  void reserve_rest();
  void resume(int bit);
  void fetch_upload();
  Error curl_error(CURLcode code);
  // The request body: its length (none: chunked), whether `sent` bytes of
  // it reached its end, and what curl has sent of it.
  std::optional<std::uint64_t> body_length() const;
  bool body_out(std::uint64_t sent) const;
  std::uint64_t body_sent() const;
  // A success answer came while the request body had not gone out whole.
  bool holds_answer() const;
  // `e` naming the bytes of the body sent.
  Error body_cut(Error e) const;

  static size_t on_header(char* buf, size_t size, size_t n, void* userp);
  static size_t on_write(char* buf, size_t size, size_t n, void* userp);
  static size_t on_read_file(char* buf, size_t size, size_t n, void* userp);
  static size_t on_read_stream(char* buf, size_t size, size_t n, void* userp);
  static int on_seek_file(void* userp, curl_off_t offset, int origin);
  static int on_prereq(void* userp, char*, char*, int, int);
  static int on_progress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow);
};

// Adds the transfer to its lane's multi handle; completes once the answer's
// final headers are in (streamed) or the transfer is over.
awaitable<std::expected<void, Error>> start(const std::shared_ptr<Transfer>& t);

// A caller's lane, on the one thread that drives it.
inline bool on_own_thread(const Transfer& t) { return t.lane->caller_owned && rt::caller_io() == &t.lane->io; }

// Runs `start` on the pool's strand with a stored completion; cancellation
// of the awaiting coroutine abandons the transfer.
template <class Arg, class Start>
awaitable<Arg> on_strand(const std::shared_ptr<Transfer>& t, Start start) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Arg)>(
      [t, start = std::move(start)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([t](asio::cancellation_type) {
            t->cancelled.store(true, std::memory_order_relaxed);
            asio::post(t->lane->strand, [t] { t->abandon(make_error(Error::Kind::Cancelled, "request cancelled")); });
          });
        }
        auto w = deferred<Arg>(std::move(handler));
        // A caller's lane runs only on this thread, which is inside no curl
        // call here: its part runs at once (the completion is still deferred).
        if (on_own_thread(*t)) {
          start(std::move(w));
          return;
        }
        // Deferred: the coroutine suspends right after this, so its worker
        // runs the strand's part next instead of waking another thread.
        asio::defer(t->lane->strand, [start = std::move(start), w = std::move(w)]() mutable {
          start(std::move(w));
        });
      },
      asio::use_awaitable);
}

}  // namespace cloud::http::detail
