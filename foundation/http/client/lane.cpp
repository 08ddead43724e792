// A lane at work: curl's socket and timer callbacks, the waits on our
// duplicates of its sockets, and the idle connections it keeps.
#include "foundation/http/client/lane.h"

#include "foundation/http/client/exit_guard.h"
#include "foundation/http/client/transfer.h"

#include <boost/asio/bind_executor.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace cloud::http::detail {

// Whether two descriptors stand for one open file. While `ours` stays open
// its file cannot be freed, so its identity cannot pass to another file.
bool same_file(int fd, int ours) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::fstat(ours, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Lane::Lane(asio::io_context& context) : io(context), strand(asio::make_strand(io)), timer(io) {
  init_curl_once();
  multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Lane::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Lane::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
}

Lane::~Lane() {
  // No transfer is left (each holds its lane); this closes idle connections
  // through on_close.
  InCurl in_curl;
  if (multi) curl_multi_cleanup(multi);
  // What is left curl closed behind our back, or is curl's own (a pipe):
  // only our duplicates are closed, and a socket of ours curl still holds.
  for (auto& [fd, s] : sockets) {
    s->gone = true;
    if (s->owned && same_file(fd, s->d.native_handle())) ::close(fd);
    boost::system::error_code ec;
    s->d.close(ec);
  }
}

void Lane::socket_action(curl_socket_t s, int ev) {
  InCurl in_curl;
  int running = 0;
  begin_call();
  curl_multi_socket_action(multi, s, ev, &running);
  drain();
}

void Lane::drain() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = active.find(msg->easy_handle);
    CURLcode code = msg->data.result;
    if (it == active.end()) {
      curl_multi_remove_handle(multi, msg->easy_handle);
      continue;
    }
    auto t = it->second;
    t->finish(code);
  }
}

void Lane::arm(const std::shared_ptr<Socket>& s) {
  watch(s, false);
  watch(s, true);
}

void Lane::watch(const std::shared_ptr<Socket>& s, bool write) {
  const int bit = write ? CURL_POLL_OUT : CURL_POLL_IN;
  bool& waiting = write ? s->writing : s->reading;
  if (!(s->want & bit) || waiting) return;
  waiting = true;
  if (write) s->out_registered = true;
  std::weak_ptr<Lane> wp = weak_from_this();
  auto done = [wp, s, write, bit, fd = s->fd](boost::system::error_code ec) {
    (write ? s->writing : s->reading) = false;
    auto p = wp.lock();
    if (!p || s->gone) return;
    // A wait cancelled while curl re-asked for it must be started again,
    // hence arm() on every path.
    if (ec != asio::error::operation_aborted && (s->want & bit))
      p->socket_action(fd, ec ? CURL_CSELECT_ERR : write ? CURL_CSELECT_OUT : CURL_CSELECT_IN);
    if (!s->gone) p->arm(s);
  };
  const auto type = write ? asio::posix::descriptor_base::wait_write
                          : asio::posix::descriptor_base::wait_read;
  // The handler runs on the strand; on a caller's lane, whose io_context
  // only its thread runs, it runs straight from the reactor instead.
  if (caller_owned) {
    s->d.async_wait(type, std::move(done));
  } else {
    s->d.async_wait(type, asio::bind_executor(strand, std::move(done)));
  }
}

void Lane::forget(curl_socket_t fd, bool close_curl_fd) {
  auto it = sockets.find(fd);
  if (it == sockets.end()) return;
  auto s = it->second;
  sockets.erase(it);
  s->gone = true;
  boost::system::error_code ec;
  s->d.cancel(ec);
  s->d.close(ec);
  if (close_curl_fd) ::close(fd);
}

void Lane::forget_closed_behind() {
  std::vector<curl_socket_t> dropped;
  for (const auto& [fd, s] : sockets)
    if (s->owned && !same_file(fd, s->d.native_handle())) dropped.push_back(fd);
  for (curl_socket_t fd : dropped) forget(fd, false);
}

void Lane::note_idle(curl_socket_t fd, CURL* ended) {
  auto it = sockets.find(fd);
  // A socket curl still watches, or one another transfer asked for since,
  // was taken up again.
  if (it == sockets.end() || !it->second->owned || it->second->want != 0 || it->second->idle ||
      it->second->user != ended)
    return;
  it->second->idle = true;
  if (!it->second->listed) {
    it->second->listed = true;
    idle.push_back(it->second);
  }
}

// An idle HTTP/1 connection with bytes waiting holds an answer to no request
// (a server closing it may send a 408 first): curl 7.88 would reuse it and
// read those bytes as the next request's answer. Dropping the bytes and
// shutting the socket down makes curl's liveness check see it closed, so the
// request goes out on a fresh connection.
void Lane::drop_spoiled_idle() {
  std::erase_if(idle, [](const std::shared_ptr<Socket>& s) {
    if (!s->gone && s->idle) return false;
    s->listed = false;
    return true;
  });
  if (idle.empty()) return;
  // Before every request: a lane rarely keeps more than a few connections.
  std::array<pollfd, 8> few;
  std::vector<pollfd> many;
  pollfd* fds = few.data();
  if (idle.size() > few.size()) {
    many.resize(idle.size());
    fds = many.data();
  }
  for (std::size_t i = 0; i < idle.size(); ++i) fds[i] = {idle[i]->d.native_handle(), POLLIN, 0};
  if (::poll(fds, idle.size(), 0) <= 0) return;
  // Which connection a transfer curl never had us watch is on is not
  // known: it may be one of these, its answer the bytes waiting. Those are
  // looked at again before a later request.
  for (const auto& [easy, t] : active)
    if (!t->watched) return;
  for (std::size_t i = 0; i < idle.size(); ++i) {
    if (!(fds[i].revents & POLLIN)) continue;
    char buf[4096];
    if (::recv(fds[i].fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT) <= 0) continue;  // closed: curl sees that
    for (int k = 0; k < 64 && ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT) > 0; ++k) {
    }
    ::shutdown(fds[i].fd, SHUT_RDWR);
    idle[i]->idle = false;
  }
}

int Lane::on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void*) {
  auto* p = static_cast<Lane*>(userp);
  auto it = p->sockets.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == p->sockets.end()) return 0;
    if (it->second->owned) {
      it->second->want = 0;  // closed later through on_close
      boost::system::error_code ec;
      it->second->d.cancel(ec);
    } else {
      // curl's own (the resolver's wake-up pipe): stop watching, never close it.
      p->forget(fd, false);
    }
    return 0;
  }
  // A socket not watched since it was opened or put aside may have been
  // closed by curl behind our back, and its number given to a new one. A
  // kept connection taken up again is not looked at: curl closes those
  // through the close callback.
  if (it != p->sockets.end() && it->second->owned && it->second->want == 0 && !it->second->idle &&
      !same_file(fd, it->second->d.native_handle())) {
    p->forget(fd, false);
    it = p->sockets.end();
  }
  std::shared_ptr<Socket> s;
  if (it == p->sockets.end()) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return -1;  // curl fails the transfer
    try {
      s = std::make_shared<Socket>(p->io, fd, copy, false);
    } catch (const boost::system::system_error&) {
      ::close(copy);
      return -1;
    }
    p->sockets.emplace(fd, s);
  } else {
    s = it->second;
  }
  s->want = what;
  s->idle = false;
  s->user = easy;
  if (auto t = p->active.find(easy); t != p->active.end()) {
    t->second->watched = true;
    if (s->tls_watched) t->second->tls_watched = true;
  }
  // The reactor keeps watching for writing once asked to, and re-arms that
  // with every new wait: a connected socket would then wake the thread once
  // per request for nothing. Once curl only reads (after connecting), the
  // socket is registered afresh, when no wait is in flight.
  if (s->owned && s->out_registered && !(what & CURL_POLL_OUT) && !s->reading && !s->writing) {
    boost::system::error_code ec;
    const int native = s->d.release();
    s->d.assign(native, ec);  // on failure the next wait fails, and so the transfer
    s->out_registered = false;
  }
  p->arm(s);
  return 0;
}

int Lane::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* p = static_cast<Lane*>(userp);
  if (timeout_ms < 0) {
    p->deadline.reset();  // a pending wait just fires once for nothing
    return 0;
  }
  if (timeout_ms == 0) {
    // "Act now": queued behind the current handler on this worker rather
    // than through the system timer (this runs inside a curl call, which
    // must not be re-entered).
    p->deadline.reset();
    if (p->adding) {
      p->timeout_due = true;
      return 0;
    }
    if (!p->timeout_now) {
      p->timeout_now = true;
      std::weak_ptr<Lane> wp = p->weak_from_this();
      asio::defer(p->strand, [wp] {
        auto lane = wp.lock();
        if (!lane) return;
        lane->timeout_now = false;
        lane->socket_action(CURL_SOCKET_TIMEOUT, 0);
      });
    }
    return 0;
  }
  // Far deadlines are capped (the clock would overflow); an early fire re-arms.
  constexpr long kMaxWaitMs = 1000L * 60 * 60 * 24 * 365;
  p->deadline = asio::steady_timer::clock_type::now() +
                std::chrono::milliseconds(std::min(timeout_ms, kMaxWaitMs));
  p->arm_timer();
  return 0;
}

void Lane::arm_timer() {
  if (!deadline) return;
  if (armed_at && *armed_at <= *deadline) return;  // fires in time; re-checked then
  armed_at = *deadline;
  timer.expires_at(*deadline);  // cancels a later pending wait
  std::weak_ptr<Lane> wp = weak_from_this();
  timer.async_wait(asio::bind_executor(strand, [wp, at = *deadline](boost::system::error_code ec) {
    auto lane = wp.lock();
    if (!lane) return;
    // A wait replaced by an earlier one completes as aborted: the new wait
    // owns armed_at then.
    if (ec == asio::error::operation_aborted && lane->armed_at != at) return;
    if (lane->armed_at == at) lane->armed_at.reset();
    if (ec) return;
    lane->on_timer_fired();
  }));
}

void Lane::on_timer_fired() {
  if (!deadline) return;
  if (asio::steady_timer::clock_type::now() < *deadline) {
    arm_timer();  // curl moved its timeout later since this wait was armed
    return;
  }
  deadline.reset();
  socket_action(CURL_SOCKET_TIMEOUT, 0);
}

curl_socket_t Lane::on_open(void* clientp, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(clientp);
  if (t->once_only && t->went_out) {
    t->resend_refused = true;
    return CURL_SOCKET_BAD;
  }
  Lane* p = t->lane.get();
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (fd <= 2) {
    // A standard descriptor the process closed: writes meant for standard
    // error (a retry notice) would go into this connection.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    if (moved < 0) return CURL_SOCKET_BAD;
    fd = moved;
  }
  // A number curl closed behind our back may come back; drop the stale
  // watcher (and whatever else curl dropped) first.
  p->forget_closed_behind();
  if (p->sockets.contains(fd)) p->forget(fd, false);
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  try {
    auto s = std::make_shared<Socket>(p->io, fd, copy, true);
    s->opener = t->easy;
    p->sockets.emplace(fd, std::move(s));
  } catch (const boost::system::system_error&) {
    ::close(copy);
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int Lane::on_close(void* clientp, curl_socket_t fd) {
  auto* p = static_cast<Lane*>(clientp);
  if (p->sockets.contains(fd)) {
    p->forget(fd, true);
  } else {
    ::close(fd);
  }
  return 0;
}

namespace {

// What a TLS connection's record watch knows: its lane and its socket.
struct TlsLink {
  Lane* lane;
  std::shared_ptr<Socket> socket;
};

// The link lives as long as the TLS context curl made for the connection.
int tls_link_index() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<TlsLink*>(p);
      });
  return index;
}

// How long one curl call may go on reading (on the core) before the
// transfers' limits are looked at, and how often after that.
constexpr auto kLongCall = std::chrono::milliseconds(100);
constexpr auto kLookAgain = std::chrono::milliseconds(50);

}  // namespace

// curl makes one TLS context per connection, for the transfer that opened
// the connection's socket.
void Lane::watch_tls(CURL* easy, SSL_CTX* ctx) {
  Transfer* t = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t) != CURLE_OK || t == nullptr) return;
  Lane& lane = *t->lane;
  std::shared_ptr<Socket> found;
  int candidates = 0;
  for (const auto& [fd, s] : lane.sockets) {
    if (!s->owned || s->gone || s->opener != easy) continue;
    // Of the addresses tried at once, the one that connected.
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(s->d.native_handle(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    found = s;
    ++candidates;
  }
  if (candidates != 1) return;  // the connection's socket is not known
  const int index = tls_link_index();
  if (index < 0) return;
  auto* link = new TlsLink{&lane, std::move(found)};
  if (SSL_CTX_set_ex_data(ctx, index, link) != 1) {
    delete link;
    return;
  }
  SSL_CTX_set_msg_callback(ctx, &Lane::on_tls_message);
  SSL_CTX_set_msg_callback_arg(ctx, link);
  link->socket->tls_watched = true;
  t->tls_watched = true;
}

// Runs inside curl, on the lane's thread, for every TLS record read (and each
// message within). libcurl does not return from a call while bytes keep
// arriving, even when they carry nothing for a transfer (HTTP/2 frames such
// as WINDOW_UPDATE or PING), so no timer of the lane runs then. A call that
// has read for a while and outlasted a transfer's limit has its connection
// shut down (never closed: curl still holds the descriptor): curl's next read
// there sees the connection end, and the call returns. A transfer its caller
// gave up counts as past its limit: the abandon queued behind the call runs
// only once the call has returned. The transfers on that connection fail
// (those past their limit with a time-out, a given-up one as cancelled); curl
// ends the others past their limit once the call has returned.
void Lane::on_tls_message(int write_p, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
  if (write_p) return;
  auto* link = static_cast<TlsLink*>(arg);
  Lane& lane = *link->lane;
  if (content_type == SSL3_RT_ALERT) {
    // A close_notify ends a body that the connection's end delimits.
    if (len >= 2 && static_cast<const unsigned char*>(buf)[1] == SSL_AD_CLOSE_NOTIFY) {
      CURL* reader = link->socket->user ? link->socket->user : link->socket->opener;
      if (auto it = lane.active.find(reader); it != lane.active.end()) it->second->close_notify = true;
    }
    return;
  }
  if (content_type != SSL3_RT_HEADER || ++lane.records % 16 != 0) return;
  // The call's length on the core: a thread the scheduler keeps waiting is
  // not held by what it reads.
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  const auto ran = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  if (lane.records == 16) {
    lane.next_look = ran + kLongCall;
    return;
  }
  if (ran < lane.next_look) return;
  lane.next_look = ran + kLookAgain;
  const auto now = std::chrono::steady_clock::now();
  bool over = false;
  for (const auto& [easy, t] : lane.active) {
    if (t->deadline < now) {
      t->over_limit = true;
      over = true;
    }
    if (t->cancelled.load(std::memory_order_relaxed)) over = true;
  }
  if (over && !link->socket->gone) ::shutdown(link->socket->d.native_handle(), SHUT_RDWR);
}

}  // namespace cloud::http::detail
