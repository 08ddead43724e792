#include "foundation/http/http_client.h"
#include "foundation/http/embedded_roots.h"

#include "foundation/http/body_memory.h"
#include "foundation/runtime/per_process.h"
#include "foundation/text/byte_scan.h"

namespace cloud::http {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

bool is_valid_header_value(std::string_view value) {
  // A word at a time to the next control byte; only a tab may pass.
  const char* p = value.data();
  const char* const end = p + value.size();
  for (;;) {
    p = text::find_first(
        p, end, [](std::uint64_t w) { return text::swar::below(w, 0x20) | text::swar::equal(w, 0x7f); },
        [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    if (p == end) return true;
    if (*p != '\t') return false;
    ++p;
  }
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string Error::full_text() const {
  std::string out = text;
  for (const auto& c : causes) {
    out += ": ";
    out += c;
  }
  return out;
}

}  // namespace cloud::http

// ---------------------------------------------------------------------------
// The engine.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

namespace cloud::http {

extern const char kRootCertificatesPem[];
extern const std::size_t kRootCertificatesPemSize;

namespace asio = boost::asio;

namespace {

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

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The TLS library frees its global state from an exit handler while the
// runtime's workers, and threads of calls still in flight, may be inside curl
// (a handshake, a read): they would then crash the exiting process. Every
// entry into curl is marked here; an exit handler of ours, registered after
// the library's and so run before it, keeps threads out of curl from then on
// and waits for those inside to leave.
struct alignas(64) CurlUsers {
  std::atomic<int> inside{0};
};
constexpr std::size_t kCurlUserShards = 16;  // spread over cache lines: no contention
CurlUsers g_curl_users[kCurlUserShards];
std::atomic<unsigned> g_next_curl_shard{0};
std::atomic<bool> g_process_exiting{false};
thread_local int t_curl_depth = 0;
thread_local CurlUsers* t_curl_shard = nullptr;

class InCurl {
 public:
  InCurl() {
    if (t_curl_depth++ > 0) return;
    if (t_curl_shard == nullptr) {
      t_curl_shard = &g_curl_users[g_next_curl_shard.fetch_add(1, std::memory_order_relaxed) % kCurlUserShards];
    }
    t_curl_shard->inside.fetch_add(1, std::memory_order_seq_cst);
    if (g_process_exiting.load(std::memory_order_seq_cst)) {
      t_curl_shard->inside.fetch_sub(1, std::memory_order_seq_cst);
      rt::park_forever();  // the process is ending around this thread
    }
  }
  ~InCurl() {
    if (--t_curl_depth == 0) t_curl_shard->inside.fetch_sub(1, std::memory_order_release);
  }
  InCurl(const InCurl&) = delete;
  InCurl& operator=(const InCurl&) = delete;
};

int curl_users_inside() {
  int n = 0;
  for (auto& s : g_curl_users) n += s.inside.load(std::memory_order_seq_cst);
  return n;
}

void keep_threads_out_of_curl() {
  g_process_exiting.store(true, std::memory_order_seq_cst);
  const int own = t_curl_depth > 0 ? 1 : 0;
  // A curl call ends quickly (it never waits for the network); the bound only
  // guards against one that does not.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (curl_users_inside() > own && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A forked child has only the forking thread, which is inside no curl call.
void forget_curl_users_in_child() {
  for (auto& s : g_curl_users) s.inside.store(0, std::memory_order_relaxed);
  if (t_curl_depth > 0 && t_curl_shard != nullptr) t_curl_shard->inside.store(1, std::memory_order_relaxed);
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

Error make_error(Error::Kind kind, std::string text) { return Error{kind, std::move(text), {}}; }

void scrub(std::string& text, std::string_view secret) {
  if (secret.size() < 2) return;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "");
  }
}

}  // namespace

std::string redact_url(std::string_view url) {
  std::string out;
  std::size_t scheme_end = url.find("://");
  std::size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t path_start = url.find_first_of("/?#", authority_start);
  if (path_start == std::string_view::npos) path_start = url.size();
  std::string_view authority = url.substr(authority_start, path_start - authority_start);
  std::size_t at = authority.rfind('@');
  out.append(url.substr(0, authority_start));
  out.append(at == std::string_view::npos ? authority : authority.substr(at + 1));
  std::string_view rest = url.substr(path_start);
  out.append(rest.substr(0, rest.find_first_of("?#")));
  return out;
}

namespace detail {

// Whether two descriptors stand for one open file. While `ours` stays open
// its file cannot be freed, so its identity cannot pass to another file.
bool same_file(int fd, int ours) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::fstat(ours, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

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
};

// A client's connection pool. Awaited and streamed requests share a few
// lanes on the runtime, each request on the least busy one (the first when
// they tie, so one request after another reuses one connection): one strand
// alone caps how many requests a client can drive at once. A blocking
// request runs on a lane of the calling thread's own io_context instead (see
// caller_lane).
struct Pool : std::enable_shared_from_this<Pool> {
  explicit Pool(ClientOptions o);
  ~Pool();

  std::shared_ptr<Lane> runtime_lane();

  ClientOptions options;
  std::vector<std::shared_ptr<Lane>> lanes;
  // The fork generation `lanes` were made in; a forked child makes its own
  // on its runtime and never touches the parent's (their connections are
  // the parent's too).
  std::atomic<std::uint64_t> lanes_generation{0};
  std::mutex lanes_mutex;
  void make_lanes();
  void leave_stale_lanes();

  // Handles of ended transfers, reset and kept for the next requests: a
  // fresh handle costs an allocation and set-up of curl's per-transfer state
  // each time. Transfers end on any thread, hence the lock.
  CURL* take_handle();
  void give_back(CURL* easy);
  std::mutex spare_mutex;
  std::vector<CURL*> spare;
};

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
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  Request request;
  // Redirects are followed by curl itself (a body-less GET or HEAD) or, for
  // other requests, by run_hops, which takes the target kept here.
  bool curl_follows = false;
  bool own_hops = false;
  std::optional<std::string> redirect_url;
  std::string url_userinfo, url_query;  // scrubbed from error texts
  char errbuf[CURL_ERROR_SIZE] = {};

  bool streaming = false;
  bool in_multi = false;
  bool finished = false;
  std::optional<Error> error;

  // Response; headers are those of the latest response seen.
  int status = 0;
  Headers headers;
  bool headers_final = false;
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

  static size_t on_header(char* buf, size_t size, size_t n, void* userp);
  static size_t on_write(char* buf, size_t size, size_t n, void* userp);
  static size_t on_read_file(char* buf, size_t size, size_t n, void* userp);
  static size_t on_read_stream(char* buf, size_t size, size_t n, void* userp);
  static int on_seek_file(void* userp, curl_off_t offset, int origin);
};

// ---- Pool -----------------------------------------------------------------

namespace {
std::once_flag g_curl_once;

// Lanes per client on the runtime: one per worker (up to 8), so that the
// workers can drive one client's requests side by side.
std::size_t runtime_lane_count() { return std::clamp<std::size_t>(rt::runtime().worker_count(), 1, 8); }
}  // namespace

Lane::Lane(asio::io_context& context) : io(context), strand(asio::make_strand(io)), timer(io) {
  std::call_once(g_curl_once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);  // the TLS library registers its exit handler by now
    std::atexit(&keep_threads_out_of_curl);
    ::pthread_atfork(nullptr, nullptr, &forget_curl_users_in_child);
  });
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

Pool::Pool(ClientOptions o) : options(std::move(o)) { make_lanes(); }

void Pool::make_lanes() {
  auto& io = rt::runtime().io();
  for (std::size_t i = runtime_lane_count(); i > 0; --i) lanes.push_back(std::make_shared<Lane>(io));
  lanes_generation.store(rt::fork_generation(), std::memory_order_release);
}

// Kept forever, never closed: closing would end the parent's connections.
void Pool::leave_stale_lanes() {
  for (auto& lane : lanes) new std::shared_ptr<Lane>(std::move(lane));
  lanes.clear();
}

namespace {
void drop_caller_lane(const Pool* pool);
}

Pool::~Pool() {
  InCurl in_curl;
  if (lanes_generation.load(std::memory_order_acquire) != rt::fork_generation()) leave_stale_lanes();
  for (CURL* e : spare) curl_easy_cleanup(e);
  drop_caller_lane(this);
}

namespace {
// The calling thread's lanes, one per client it made blocking requests
// with, on the io_context it runs its block_on tasks on. Kept for its next
// calls (their connections stay open). A client dropped on this thread takes
// its lane with it; one dropped elsewhere leaves it until this thread's next
// request. First touched during a block_on, so destroyed before that
// io_context when the thread ends.
struct CallerLanes {
  struct Entry {
    const Pool* key;
    std::weak_ptr<Pool> pool;
    std::shared_ptr<Lane> lane;
  };
  asio::io_context* io = nullptr;
  std::vector<Entry> lanes;

  CallerLanes();
  ~CallerLanes();
  // Lanes made on an io_context this thread no longer has (a forked child's
  // copy, which shares descriptors and an epoll instance with the parent)
  // are left untouched.
  void forget_stale(asio::io_context* current) {
    if (io == current) return;
    for (auto& e : lanes) new std::shared_ptr<Lane>(std::move(e.lane));
    lanes.clear();
    io = current;
  }
};
thread_local CallerLanes t_caller_lanes;
// Trivially destructible, so still readable while the thread ends.
thread_local bool t_caller_lanes_live = false;

CallerLanes::CallerLanes() { t_caller_lanes_live = true; }
CallerLanes::~CallerLanes() {
  t_caller_lanes_live = false;
  forget_stale(rt::caller_io_of_this_thread());
  for (auto& e : lanes) {
    // A transfer still listed holds its lane: end it to break the cycle.
    auto left = e.lane->active;
    for (auto& [easy, t] : left) t->abandon(make_error(Error::Kind::Cancelled, "request cancelled"));
  }
}

std::shared_ptr<Lane> caller_lane(const std::shared_ptr<Pool>& pool, asio::io_context& io) {
  auto& own = t_caller_lanes;
  own.forget_stale(&io);
  std::shared_ptr<Lane> found;
  std::erase_if(own.lanes, [&](CallerLanes::Entry& e) {
    if (e.pool.expired()) return true;
    if (e.key == pool.get()) found = e.lane;
    return false;
  });
  if (!found) {
    found = std::make_shared<Lane>(io);
    found->caller_owned = true;
    own.lanes.push_back({pool.get(), pool, found});
  }
  return found;
}

// A pool ending on a thread closes that thread's lane for it at once.
void drop_caller_lane(const Pool* pool) {
  if (!t_caller_lanes_live) return;
  auto& own = t_caller_lanes;
  own.forget_stale(rt::caller_io_of_this_thread());
  std::erase_if(own.lanes, [&](const CallerLanes::Entry& e) { return e.key == pool; });
}
}  // namespace

std::shared_ptr<Lane> Pool::runtime_lane() {
  if (lanes_generation.load(std::memory_order_acquire) != rt::fork_generation()) {
    std::lock_guard lock(lanes_mutex);
    if (lanes_generation.load(std::memory_order_relaxed) != rt::fork_generation()) {
      leave_stale_lanes();
      make_lanes();
    }
  }
  Lane* best = lanes.front().get();
  int least = best->load.load(std::memory_order_relaxed);
  for (std::size_t i = 1; i < lanes.size() && least > 0; ++i) {
    int l = lanes[i]->load.load(std::memory_order_relaxed);
    if (l < least) {
      least = l;
      best = lanes[i].get();
    }
  }
  return best->shared_from_this();
}

namespace {
// The handle this thread's last transfer of a pool ended with. Handed out
// again on the same thread, curl's per-transfer state is still in this
// core's cache; the pool's spares would pass handles from thread to thread.
struct ThreadHandle {
  const Pool* pool = nullptr;
  std::weak_ptr<const Pool> owner;  // tells a pool that ended from a new one at its address
  CURL* easy = nullptr;
  ~ThreadHandle() {
    InCurl in_curl;
    if (easy) curl_easy_cleanup(easy);
  }
};
thread_local ThreadHandle t_handle;
}  // namespace

CURL* Pool::take_handle() {
  InCurl in_curl;
  ThreadHandle& slot = t_handle;
  if (slot.easy != nullptr && slot.pool == this && !slot.owner.expired())
    return std::exchange(slot.easy, nullptr);
  {
    std::lock_guard lock(spare_mutex);
    if (!spare.empty()) {
      CURL* e = spare.back();
      spare.pop_back();
      return e;
    }
  }
  return curl_easy_init();
}

void Pool::give_back(CURL* easy) {
  InCurl in_curl;
  constexpr std::size_t kMaxSpare = 64;
  curl_easy_reset(easy);
  ThreadHandle& slot = t_handle;
  if (slot.easy == nullptr || slot.owner.expired()) {
    if (slot.easy != nullptr) curl_easy_cleanup(slot.easy);  // its pool has ended
    if (slot.pool != this || slot.owner.expired()) {
      slot.pool = this;
      slot.owner = weak_from_this();
    }
    slot.easy = easy;
    return;
  }
  {
    std::lock_guard lock(spare_mutex);
    if (spare.size() < kMaxSpare) {
      spare.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

void Lane::socket_action(curl_socket_t s, int ev) {
  InCurl in_curl;
  int running = 0;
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
  // closed by curl behind our back, and its number given to a new one.
  if (it != p->sockets.end() && it->second->owned && it->second->want == 0 &&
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
  if (auto t = p->active.find(easy); t != p->active.end()) t->second->watched = true;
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
  auto* p = static_cast<Lane*>(clientp);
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
    p->sockets.emplace(fd, std::make_shared<Socket>(p->io, fd, copy, true));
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

// ---- Transfer ---------------------------------------------------------------

Transfer::~Transfer() {
  // Never in the multi by now: finish and abandon take it out.
  if (easy) pool->give_back(easy);
  if (!finished) lane->load.fetch_sub(1, std::memory_order_relaxed);
  if (header_list) curl_slist_free_all(header_list);
  if (own_fd && file_fd >= 0) ::close(file_fd);
}

Error Transfer::curl_error(CURLcode code) {
  Error e;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      e.kind = Error::Kind::Timeout;
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      e.kind = Error::Kind::Connect;
      break;
    default:
      e.kind = Error::Kind::Other;
  }
  if (out_of_memory && code == CURLE_WRITE_ERROR) {
    e.text = "not enough memory for the response body";
    return e;
  }
  if (bad_length && code == CURLE_WRITE_ERROR) {
    e.text = curl_easy_strerror(CURLE_WEIRD_SERVER_REPLY);
    e.causes.push_back("Invalid Content-Length: value");
    return e;
  }
  if (upload_error && (code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_READ_ERROR)) {
    e.kind = Error::Kind::Request;
    e.text = *upload_error;
    return e;
  }
  e.text = curl_easy_strerror(code);
  std::string detail = errbuf;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  scrub(detail, url_userinfo);
  scrub(detail, url_query);
  if (!detail.empty() && detail != e.text) e.causes.push_back(std::move(detail));
  return e;
}

void Transfer::finish(CURLcode code) {
  InCurl in_curl;
  auto self = shared_from_this();
  if (!end()) return;
  prefault.reset();  // no byte is written any more
  if (in_multi) {
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (code == CURLE_OK && (http_version == 10 || http_version == 11) &&
        curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK && fd != CURL_SOCKET_BAD)
      lane->note_idle(fd, easy);
    curl_multi_remove_handle(lane->multi, easy);
    in_multi = false;
    if (code != CURLE_OK) lane->forget_closed_behind();
  }
  lane->active.erase(easy);
  if (code == CURLE_OK && head_open) {
    error = Error{Error::Kind::Other, curl_easy_strerror(CURLE_PARTIAL_FILE),
                  {"the connection closed inside the response headers"}};
  } else if (code != CURLE_OK) {
    error = curl_error(code);
  } else {
    if (!headers_final) headers_done();
    // curl resolves the target of a redirect it did not follow once the
    // answer is complete.
    char* to = nullptr;
    if (redirects_here() && curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &to) == CURLE_OK && to)
      redirect_url = to;
  }
  if (ready_waiter) {
    auto w = std::move(ready_waiter);
    ready_waiter = nullptr;
    if (error) {
      w(std::unexpected(*error));
    } else {
      w({});
    }
  }
  deliver_chunks();
}

void Transfer::abandon(Error e) {
  InCurl in_curl;
  auto self = shared_from_this();
  if (!end()) return;
  prefault.reset();  // no byte is written any more
  error = std::move(e);
  if (in_multi) {
    // Mid-transfer this closes the connection (HTTP/1.1) or resets the stream.
    curl_multi_remove_handle(lane->multi, easy);
    in_multi = false;
    lane->forget_closed_behind();
  }
  lane->active.erase(easy);
  upload_cancel.emit(asio::cancellation_type::terminal);
  if (ready_waiter) {
    auto w = std::move(ready_waiter);
    ready_waiter = nullptr;
    w(std::unexpected(*error));
  }
  deliver_chunks();
}

void Transfer::headers_done() {
  headers_final = true;
  char* url = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) effective_url = url;
  long v = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &v);
  switch (v) {
    case CURL_HTTP_VERSION_1_0: http_version = 10; break;
    case CURL_HTTP_VERSION_1_1: http_version = 11; break;
    case CURL_HTTP_VERSION_2_0: http_version = 20; break;
    case CURL_HTTP_VERSION_3: http_version = 30; break;
    default: http_version = 0;
  }
  if (streaming && ready_waiter) {
    auto w = std::move(ready_waiter);
    ready_waiter = nullptr;
    w({});
  }
}

void Transfer::deliver_chunks() {
  if (!chunk_waiter) return;
  if (collect) {
    if (!finished) return;
    auto w = std::move(chunk_waiter);
    chunk_waiter = nullptr;
    if (error) {
      w(std::unexpected(*error));
      return;
    }
    std::string out;
    out.swap(body);
    handed_out += out.size() - front;
    w(std::move(out));
    return;
  }
  if (!body.empty()) {
    auto w = std::move(chunk_waiter);
    chunk_waiter = nullptr;
    std::string out;
    out.swap(body);
    handed_out += out.size();
    w(std::move(out));
    resume(CURLPAUSE_RECV);
  } else if (finished) {
    auto w = std::move(chunk_waiter);
    chunk_waiter = nullptr;
    if (error) {
      w(std::unexpected(*error));
    } else {
      w(std::string());
    }
  }
}

void Transfer::reserve_rest() {
  curl_off_t cl = -1;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) != CURLE_OK || cl <= 0) return;
  const auto total = static_cast<std::uint64_t>(cl);
  // A length that does not fit what was already handed out, or is too large
  // to trust before the bytes arrive, is not reserved.
  if (total <= handed_out || total - handed_out > kMaxBodyReserve) return;
  try {
    body.reserve(front + static_cast<std::size_t>(total - handed_out));
    if (body.capacity() - body.size() >= kPrefaultAhead) {
      prefault = std::make_unique<PrefaultAhead>(body.data(), body.capacity(), kPrefaultAhead);
      prefault->advance(body.size());
    }
  } catch (const std::bad_alloc&) {
    // The body still grows as it arrives, and fails then if it must.
  }
}

void Transfer::resume(int bit) {
  if (!(pause_mask & bit) || finished) return;
  InCurl in_curl;
  pause_mask &= ~bit;
  curl_easy_pause(easy, pause_mask);
  // Unpausing may deliver data or end the transfer inside curl.
  lane->drain();
}

}  // namespace detail

// Every Content-Length of an answer gives one and the same number (a list of
// equal numbers counts as one); curl would frame the body by the last one, or
// by the digits a value starts with. Transfer-Encoding frames the body itself.
bool content_length_frames(const Headers& headers) {
  bool chunked = false, sound = true;
  std::optional<std::uint64_t> seen;
  for (const auto& h : headers) {
    if (iequals(h.name, "Transfer-Encoding")) chunked = true;
    if (!sound || !iequals(h.name, "Content-Length")) continue;
    std::string_view rest = h.value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = trim_ows(rest.substr(0, comma));
      std::uint64_t v = 0;
      const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
      if (item.empty() || ec != std::errc() || end != item.data() + item.size() ||
          v > static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()) || (seen && *seen != v)) {
        sound = false;
        break;
      }
      seen = v;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return chunked || sound;
}

namespace detail {

size_t Transfer::on_header(char* buf, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(buf, size * n);
  if (t->headers_final) return size * n;  // trailers
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    t->headers.reserve(16);  // a typical answer's headers, without regrowing
    // The code curl read from this line and frames the answer by (it
    // allows more than one blank before it).
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->status = static_cast<int>(status);
    t->head_open = true;
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    t->head_open = false;
    const int st = t->status;
    bool interim = st >= 100 && st < 200;
    bool redirected = st >= 300 && st < 400 && t->curl_follows &&
                      find_header(t->headers, "location").has_value();
    const bool bodiless = st == 204 || st == 304 || t->request.method == "HEAD";
    if (!interim && !bodiless && !content_length_frames(t->headers)) {
      t->bad_length = true;
      return 0;  // curl ends the transfer with a write error
    }
    if (!interim && !redirected) t->headers_done();
    return size * n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
    auto& last = t->headers.back().value;
    last += ' ';
    last += trim_ows(line);
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  t->headers.push_back(Header{std::string(line.substr(0, colon)),
                              std::string(trim_ows(line.substr(colon + 1)))});
  return size * n;
}

size_t Transfer::on_write(char* buf, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  if (t->finished) return 0;  // abandoned: curl stops with a write error
  if (!t->headers_final) t->headers_done();
  if (t->streaming && !t->collect && !t->chunk_waiter && t->body.size() >= kStreamHighWater) {
    t->pause_mask |= CURLPAUSE_RECV;
    return CURL_WRITEFUNC_PAUSE;
  }
  // A whole body is reserved from its Content-Length before its first bytes.
  if (!t->streaming && t->body.empty()) t->reserve_rest();
  // A body growing past its reservation moves: stop mapping the old one.
  if (t->prefault && t->body.size() + len > t->body.capacity()) t->prefault.reset();
  try {
    t->body.append(buf, len);
  } catch (const std::bad_alloc&) {
    t->out_of_memory = true;
    return 0;  // curl ends the transfer with a write error
  }
  if (t->prefault) t->prefault->advance(t->body.size());
  if (t->streaming) t->deliver_chunks();
  return len;
}

size_t Transfer::on_read_file(char* buf, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const auto& fr = std::get<FileRange>(t->request.body);
  std::uint64_t left = fr.length - t->file_sent;
  if (left == 0) return 0;
  size_t want = static_cast<size_t>(std::min<std::uint64_t>(left, size * n));
  ssize_t got = ::pread(t->file_fd, buf, want, static_cast<off_t>(fr.offset + t->file_sent));
  if (got <= 0) {
    t->upload_error = got == 0 ? "the body file ended before the announced length"
                               : std::string("cannot read the body file: ") + std::strerror(errno);
    return CURL_READFUNC_ABORT;
  }
  t->file_sent += static_cast<std::uint64_t>(got);
  return static_cast<size_t>(got);
}

int Transfer::on_seek_file(void* userp, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userp);
  const auto& fr = std::get<FileRange>(t->request.body);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > fr.length)
    return CURL_SEEKFUNC_FAIL;
  t->file_sent = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t Transfer::on_read_stream(char* buf, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->upload_off < t->upload.size()) {
    size_t k = std::min(size * n, t->upload.size() - t->upload_off);
    std::memcpy(buf, t->upload.data() + t->upload_off, k);
    t->upload_off += k;
    return k;
  }
  if (t->upload_error) return CURL_READFUNC_ABORT;
  if (t->upload_eof) return 0;
  t->fetch_upload();
  t->pause_mask |= CURLPAUSE_SEND;
  return CURL_READFUNC_PAUSE;
}

void Transfer::fetch_upload() {
  if (upload_pending) return;
  upload_pending = true;
  auto source = std::get<StreamBody>(request.body).source;
  auto self = shared_from_this();
  asio::co_spawn(
      lane->strand,
      [source]() -> awaitable<std::expected<std::string, std::string>> {
        co_return co_await source->next();
      },
      asio::bind_cancellation_slot(
          upload_cancel.slot(),
          [self](std::exception_ptr ep, std::expected<std::string, std::string> r) {
            self->upload_pending = false;
            if (self->finished) return;
            if (ep) {
              self->upload_error = "the request body source failed";
            } else if (!r) {
              self->upload_error = r.error();
            } else {
              // A body that does not match its Content-Length would leave
              // the peer waiting for bytes or send a truncated body.
              const auto length = std::get<StreamBody>(self->request.body).length;
              if (r->empty()) {
                if (length && self->upload_taken < *length) {
                  self->upload_error = "the request body source ended before the announced length";
                } else {
                  self->upload_eof = true;
                }
              } else if (length && r->size() > *length - self->upload_taken) {
                self->upload_error = "the request body source gave more than the announced length";
              } else {
                self->upload_taken += r->size();
                self->upload = std::move(*r);
                self->upload_off = 0;
              }
            }
            self->resume(CURLPAUSE_SEND);
          }));
}

}  // namespace detail

// ---- Public API ---------------------------------------------------------------

// The embedded roots, parsed once; shared by reference by every TLS context.
X509_STORE* embedded_root_store() {
  static X509_STORE* const store = [] {
    X509_STORE* s = X509_STORE_new();
    BIO* bio = BIO_new_mem_buf(kRootCertificatesPem, static_cast<int>(kRootCertificatesPemSize));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(s, cert);
      X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();  // the end of the bundle reads as an error
    // What curl sets on a store it builds itself.
    X509_STORE_set_flags(s, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return s;
  }();
  return store;
}

namespace {

using detail::Transfer;

CURLcode use_embedded_roots(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = embedded_root_store();
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

using detail::Hops;

// Sent to the origin of the request only.
bool is_credential_header(std::string_view name) {
  return iequals(name, "Authorization") || iequals(name, "Proxy-Authorization") || iequals(name, "Cookie");
}

// curl keeps a custom method on every redirect and, for 301 to 303, drops
// the body under it: it follows only a body-less GET or HEAD itself; the
// hops of other requests are made by run_hops.
bool curl_follows_itself(const Request& r) {
  return r.method == "HEAD" || (r.method == "GET" && std::holds_alternative<std::monostate>(r.body));
}

std::expected<std::shared_ptr<Transfer>, Error> prepare(const std::shared_ptr<detail::Pool>& pool,
                                                        Request req, bool streaming, Hops hops) {
  using K = Error::Kind;
  if (!is_valid_header_name(req.method)) return std::unexpected(make_error(K::Request, "invalid HTTP method"));
  if (req.url.empty()) return std::unexpected(make_error(K::Request, "empty URL"));
  for (const auto& h : req.headers) {
    if (!is_valid_header_name(h.name)) return std::unexpected(make_error(K::Request, "invalid HTTP header name"));
    if (!is_valid_header_value(h.value))
      return std::unexpected(make_error(K::Request, "invalid HTTP header value"));
  }
  for (const auto& h : pool->options.default_headers) {
    if (!is_valid_header_name(h.name)) return std::unexpected(make_error(K::Request, "invalid HTTP header name"));
    if (!is_valid_header_value(h.value))
      return std::unexpected(make_error(K::Request, "invalid HTTP header value"));
  }

  // A request made by a blocking call's task runs on the calling thread.
  asio::io_context* own = rt::caller_io();
  auto t = std::make_shared<Transfer>(pool, own ? detail::caller_lane(pool, *own) : pool->runtime_lane());
  t->streaming = streaming;
  t->request = std::move(req);
  Request& r = t->request;
  {
    auto scheme_end = r.url.find("://");
    auto a0 = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    auto p0 = r.url.find_first_of("/?#", a0);
    auto authority = std::string_view(r.url).substr(a0, p0 == std::string::npos ? std::string::npos : p0 - a0);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) t->url_userinfo = authority.substr(0, at);
    if (auto q = r.url.find('?'); q != std::string::npos) {
      t->url_query = r.url.substr(q, r.url.find('#', q) - q);
    }
  }

  CURL* e = pool->take_handle();
  if (!e) return std::unexpected(make_error(K::Other, "cannot create a transfer"));
  t->easy = e;
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A transfer that ends while its host-name lookup still runs (its time-out,
  // a cancel) leaves the lookup's thread to finish alone: waiting for it would
  // hold the thread driving every other transfer for as long as the name
  // server stays silent.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  if (curl_easy_setopt(e, CURLOPT_URL, r.url.c_str()) != CURLE_OK)
    return std::unexpected(make_error(K::Request, "invalid URL"));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  // A proxy's answer to the tunnel request is not the server's answer.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Trust only the embedded roots, never the operating system's store: no
  // file, directory or blob reaches curl, and every TLS context gets the one
  // store parsed from the embedded bundle. (A CAINFO blob would be copied into
  // every transfer curl sets up and parsed again for every TLS connection.)
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &use_embedded_roots);
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   r.http_version == HttpVersionPolicy::Http1 ? long(CURL_HTTP_VERSION_1_1)
                                                              : long(CURL_HTTP_VERSION_2TLS));
  t->curl_follows = hops.follow && curl_follows_itself(r);
  t->own_hops = hops.follow && !t->curl_follows;
  if (t->curl_follows) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, long(hops.left));
  } else {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  }

  // Time limits: whole milliseconds rounded up, at least 1; the connect
  // phase gets the same limit (curl's own default would be shorter).
  long long limit_ms = kNoLimitMs;
  if (r.timeout) {
    auto ns = std::max<std::int64_t>(r.timeout->count(), 0);
    limit_ms = std::max<long long>(1, ns / 1'000'000 + (ns % 1'000'000 != 0 ? 1 : 0));
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(std::min(limit_ms, kNoLimitMs)));
  if (limit_ms < kNoLimitMs) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(limit_ms));

  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &detail::Lane::on_open);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t->lane.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &detail::Lane::on_close);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, t->lane.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);

  // Method and body.
  const bool has_body = !std::holds_alternative<std::monostate>(r.body);
  bool posting = false;
  if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (!has_body && r.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (has_body || r.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    posting = true;
    if (!has_body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
    } else if (auto* s = std::get_if<std::string>(&r.body)) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, s->data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(s->size()));
    } else if (auto* sp = std::get_if<std::shared_ptr<const std::string>>(&r.body)) {
      static const std::string empty;
      const std::string& b = *sp ? **sp : empty;
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, b.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(b.size()));
    } else if (auto* fr = std::get_if<FileRange>(&r.body)) {
      if (fr->fd >= 0) {
        t->file_fd = fr->fd;
      } else {
        t->file_fd = ::open(fr->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (t->file_fd < 0)
          return std::unexpected(
              make_error(K::Request, std::string("cannot open the body file: ") + std::strerror(errno)));
        t->own_fd = true;
      }
      struct stat st {};
      if (::fstat(t->file_fd, &st) != 0)
        return std::unexpected(
            make_error(K::Request, std::string("cannot read the body file: ") + std::strerror(errno)));
      if (S_ISREG(st.st_mode) &&
          (fr->offset > static_cast<std::uint64_t>(st.st_size) ||
           fr->length > static_cast<std::uint64_t>(st.st_size) - fr->offset))
        return std::unexpected(make_error(K::Request, "the body file is shorter than the requested range"));
      if (fr->length > static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))
        return std::unexpected(make_error(K::Request, "the body range is too long"));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read_file);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::on_seek_file);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(fr->length));
    } else if (auto* sb = std::get_if<StreamBody>(&r.body)) {
      if (!sb->source) return std::unexpected(make_error(K::Request, "no request body source"));
      if (sb->length && *sb->length > static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))
        return std::unexpected(make_error(K::Request, "the body length is too large"));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read_stream);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       sb->length ? curl_off_t(*sb->length) : curl_off_t(-1));
    }
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }

  // Headers exactly as given: the request's, then the defaults it does not
  // override; curl's own Accept, Content-Type and Expect are suppressed.
  auto add = [&](const std::string& name, const std::string& value) {
    std::string line;
    line.reserve(name.size() + 2 + value.size());
    line = name;
    if (value.empty()) {
      line += ';';  // curl's form for a header with an empty value
    } else {
      line += ": ";
      line += value;
    }
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  };
  for (const auto& h : r.headers) add(h.name, h.value);
  for (const auto& h : pool->options.default_headers) {
    if (hops.crossed && is_credential_header(h.name)) continue;
    if (!find_header(r.headers, h.name)) add(h.name, h.value);
  }
  auto has = [&](std::string_view name) {
    return find_header(r.headers, name) ||
           (find_header(pool->options.default_headers, name) && !(hops.crossed && is_credential_header(name)));
  };
  if (!has("Accept")) t->header_list = curl_slist_append(t->header_list, "Accept:");
  if (!has("Expect")) t->header_list = curl_slist_append(t->header_list, "Expect:");
  if (posting && !has("Content-Type")) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  return t;
}

// A caller's lane, on the one thread that drives it.
bool on_own_thread(const Transfer& t) { return t.lane->caller_owned && rt::caller_io() == &t.lane->io; }

// Runs `start` on the pool's strand with a stored completion; cancellation
// of the awaiting coroutine abandons the transfer.
template <class Arg, class Start>
awaitable<Arg> on_strand(const std::shared_ptr<Transfer>& t, Start start) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Arg)>(
      [t, start = std::move(start)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([t](asio::cancellation_type) {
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

awaitable<std::expected<void, Error>> start(const std::shared_ptr<Transfer>& t) {
  using R = std::expected<void, Error>;
  return on_strand<R>(t, [t](std::move_only_function<void(R)> w) mutable {
    if (t->finished) {
      w(std::unexpected(t->error.value_or(make_error(Error::Kind::Cancelled, "request cancelled"))));
      return;
    }
    InCurl in_curl;
    t->ready_waiter = std::move(w);
    auto& lane = *t->lane;
    lane.drop_spoiled_idle();
    lane.active.emplace(t->easy, t);
    lane.adding = true;
    const CURLMcode mc = curl_multi_add_handle(lane.multi, t->easy);
    lane.adding = false;
    if (mc != CURLM_OK) {
      lane.timeout_due = false;
      lane.active.erase(t->easy);
      t->end();
      auto waiter = std::move(t->ready_waiter);
      t->ready_waiter = nullptr;
      waiter(std::unexpected(make_error(Error::Kind::Other, curl_multi_strerror(mc))));
      return;
    }
    t->in_multi = true;
    // Outside any curl call now: the transfer starts at once, not one
    // queued handler later.
    if (std::exchange(lane.timeout_due, false)) lane.socket_action(CURL_SOCKET_TIMEOUT, 0);
  });
}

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
    std::erase_if(next.headers, [](const Header& h) { return is_credential_header(h.name) || iequals(h.name, "Host"); });
  }
  if (!repeat) {
    if (next.method != "GET" && next.method != "HEAD") next.method = "GET";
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

}  // namespace

Client::Client(ClientOptions options) : pool_(std::make_shared<detail::Pool>(std::move(options))) {}
Client::~Client() = default;

const ClientOptions& Client::options() const { return pool_->options; }

namespace {
// The redirect's own body is read to its end: the connection stays usable.
awaitable<std::expected<void, Error>> drain(std::shared_ptr<Transfer> t) {
  StreamedResponse redirect(std::move(t));
  auto rest = co_await redirect.read_all();
  if (!rest) co_return std::unexpected(std::move(rest.error()));
  co_return std::expected<void, Error>{};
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

}  // namespace cloud::http
