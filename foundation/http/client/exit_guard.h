// The exit guard: no thread is inside curl once the process has begun to exit.
#pragma once

namespace cloud::http::detail {

// The TLS library frees its global state from an exit handler while the
// runtime's workers, and threads of calls still in flight, may be inside curl
// (a handshake, a read): they would then crash the exiting process. Every
// entry into curl is marked here; an exit handler of ours, registered after
// the library's and so run before it, keeps threads out of curl from then on
// and waits for those inside to leave.
class InCurl {
 public:
  InCurl();
  ~InCurl();
  InCurl(const InCurl&) = delete;
  InCurl& operator=(const InCurl&) = delete;
};

// curl's global set-up, once per process, with our wiping allocator, and the
// exit handler and fork hook of the guard with it. Before the first handle.
void init_curl_once();

}  // namespace cloud::http::detail
