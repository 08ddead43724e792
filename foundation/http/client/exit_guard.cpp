// The exit guard of the engine, and curl's global set-up that installs it
// and curl's allocator.
#include "foundation/http/client/exit_guard.h"

#include "foundation/http/client/curl_memory.h"
#include "foundation/runtime/per_process.h"
#include "foundation/runtime/runtime.h"

#include <curl/curl.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace cloud::http::detail {

namespace {

struct alignas(64) CurlUsers {
  std::atomic<int> inside{0};
};
constexpr std::size_t kCurlUserShards = 16;  // spread over cache lines: no contention
CurlUsers g_curl_users[kCurlUserShards];
std::atomic<unsigned> g_next_curl_shard{0};
std::atomic<bool> g_process_exiting{false};
thread_local int t_curl_depth = 0;
thread_local CurlUsers* t_curl_shard = nullptr;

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

std::once_flag g_curl_once;

}  // namespace

InCurl::InCurl() {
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

InCurl::~InCurl() {
  if (--t_curl_depth == 0) t_curl_shard->inside.fetch_sub(1, std::memory_order_release);
}

void init_curl_once() {
  std::call_once(g_curl_once, [] {
    // The TLS library registers its exit handler by now. Where something else
    // in the process set curl up first, curl keeps that allocator.
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, &wiping_malloc, &wiping_free, &wiping_realloc, &wiping_strdup,
                         &wiping_calloc);
    std::atexit(&keep_threads_out_of_curl);
    ::pthread_atfork(nullptr, nullptr, &forget_curl_users_in_child);
  });
}

}  // namespace cloud::http::detail
