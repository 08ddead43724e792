// A lane: one curl multi handle, its sockets and its timer, driven on one
// strand. Private to foundation/http.
#pragma once

#include "foundation/http/client/common.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <curl/curl.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace cloud::http::detail {

struct Transfer;

// Whether two descriptors stand for one open file. While `ours` stays open
// its file cannot be freed, so its identity cannot pass to another file.
bool same_file(int fd, int ours);

// The reactor never watches curl's own descriptor number but a duplicate of
// ours: curl closes a socket it is still connecting on by itself (without the
// close callback), and the number may then go to anyone at once. Closing or
// deregistering it later would hit whoever holds it then.
struct Socket {
  Socket(asio::io_context& io, curl_socket_t curl_fd, int copy, bool own)
      : fd(curl_fd), d(io, copy), owned(own) {}
  curl_socket_t fd;                  // curl's number
  asio::posix::stream_descriptor d;  // our duplicate, always ours to close
  bool owned;            // opened by us, closed by us when curl says so
  int want = 0;          // CURL_POLL_* last asked for
  bool reading = false;  // a read wait is in flight
  bool writing = false;
  bool out_registered = false;  // the reactor watches it for writing too
  bool gone = false;     // closed or released; late wait completions do nothing
  // An HTTP/1 connection curl keeps for reuse, which no transfer uses now.
  bool idle = false;
  bool listed = false;  // in its lane's `idle` list
  // The transfer that last asked curl to watch it: a connection another
  // transfer took up since is not idle when an earlier one ends.
  CURL* user = nullptr;
  // The transfer it was opened for: the one curl sets up its TLS for.
  CURL* opener = nullptr;
  bool tls_watched = false;  // its TLS records are watched (see Lane::watch_tls)
};

// One curl multi handle (a connection cache) and what drives it, all on one
// strand of one io_context.
struct Lane : std::enable_shared_from_this<Lane> {
  explicit Lane(asio::io_context& io);
  ~Lane();

  void socket_action(curl_socket_t s, int ev);
  void drain();
  void arm(const std::shared_ptr<Socket>& s);
  void watch(const std::shared_ptr<Socket>& s, bool write);  // one direction of arm()
  // Stops watching fd and closes our duplicate; close_curl_fd also closes
  // curl's number (only when curl asks for it).
  void forget(curl_socket_t fd, bool close_curl_fd);
  // Forgets the sockets curl closed without telling us.
  void forget_closed_behind();
  // The connection of an HTTP/1 transfer that just ended, kept by curl.
  void note_idle(curl_socket_t fd, CURL* ended);
  void drop_spoiled_idle();

  void arm_timer();
  void on_timer_fired();

  static int on_socket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* userp);
  static curl_socket_t on_open(void* clientp, curlsocktype purpose, curl_sockaddr* addr);
  static int on_close(void* clientp, curl_socket_t fd);

  // A TLS connection being set up for `easy`: its records are watched (see
  // on_tls_message).
  static void watch_tls(CURL* easy, SSL_CTX* ctx);
  static void on_tls_message(int write_p, int version, int content_type, const void* buf, size_t len, SSL* ssl,
                             void* arg);
  // A curl call starts: the records it reads are counted afresh.
  void begin_call() { records = 0; }

  asio::io_context& io;
  Strand strand;
  // curl's one timeout. `deadline` is what curl last asked for; the timer
  // may be armed earlier than that (re-arming on every change would cost a
  // system call each time), and a fire before the deadline only re-arms.
  asio::steady_timer timer;
  std::optional<asio::steady_timer::time_point> deadline;
  std::optional<asio::steady_timer::time_point> armed_at;  // set while a wait is pending
  bool timeout_now = false;                               // an immediate action is queued
  // Inside a handle's addition: an immediate action asked for then is taken
  // right after it returns, by the caller, not queued.
  bool adding = false;
  bool timeout_due = false;
  CURLM* multi = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  // Each socket once at most; may hold sockets in use or gone again.
  std::vector<std::shared_ptr<Socket>> idle;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  // Transfers given this lane and not yet ended; read without the strand to
  // choose a lane.
  std::atomic<int> load{0};
  // Runs only while its thread waits in block_on.
  bool caller_owned = false;
  // TLS records read inside the current curl call, and when the transfers'
  // limits are looked at next while that call goes on.
  std::uint32_t records = 0;
  std::chrono::nanoseconds next_look{};  // the thread's time on the core
};

}  // namespace cloud::http::detail
