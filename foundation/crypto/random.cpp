// One source of randomness: a per-thread page drawn from getrandom.
#include "foundation/crypto/random.h"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace cloud::crypto {
namespace {

void fill_from_kernel(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // getrandom only fails for bad arguments or before the pool is seeded;
      // a guessable id, nonce or boundary is no fallback, so fail loudly.
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

// A forked child must not hand out the bytes its parent still holds, so fork
// empties the buffer.
struct RandomBuffer {
  std::array<unsigned char, 4096> bytes{};
  std::size_t left = 0;
};
thread_local RandomBuffer t_random;
std::once_flag g_fork_hook;

}  // namespace

void random_bytes(std::span<unsigned char> out) {
  std::call_once(g_fork_hook, [] { ::pthread_atfork(nullptr, nullptr, [] { t_random.left = 0; }); });
  if (out.size() > t_random.bytes.size()) {
    fill_from_kernel(out);
    return;
  }
  if (t_random.left < out.size()) {
    fill_from_kernel(t_random.bytes);
    t_random.left = t_random.bytes.size();
  }
  const std::size_t at = t_random.bytes.size() - t_random.left;
  std::memcpy(out.data(), t_random.bytes.data() + at, out.size());
  // Handed-out bytes are wiped so that nothing keeps a copy of them.
  std::memset(t_random.bytes.data() + at, 0, out.size());
  t_random.left -= out.size();
}

}  // namespace cloud::crypto
