#include "artifact_storage/ingest/piece_digests.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "foundation/codec/hex.h"
#include "foundation/crypto/sha.h"
#include "foundation/runtime/runtime.h"

namespace cloud::sdk {

namespace {

std::string digest_of(const Piece& p) {
  const auto d = crypto::sha256(p.bytes());
  return codec::hex_encode({reinterpret_cast<const char*>(d.data()), d.size()});
}

// Helpers take the next unclaimed piece until none is left, so a helper that
// starts late (the pool busy elsewhere) finds nothing and leaves; the caller
// never waits for a piece nobody has started.
struct Work {
  explicit Work(std::vector<Piece> p) : pieces(std::move(p)), count(pieces.size()), digests(count) {}
  std::vector<Piece> pieces;
  const std::size_t count;
  std::vector<std::string> digests;
  std::atomic<std::size_t> next{0};
  std::size_t done = 0;             // under mu
  std::vector<std::size_t> failed;  // under mu: pieces a helper could not hash
  std::mutex mu;
  std::condition_variable all_done;

  void run() {
    std::size_t mine = 0;
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) break;
      ++mine;
      try {
        digests[i] = digest_of(pieces[i]);
      } catch (...) {
        // Out of memory on a pool thread must not end that thread; the
        // caller hashes the piece again on its own.
        std::lock_guard lock(mu);
        failed.push_back(i);
      }
    }
    if (mine == 0) return;
    std::lock_guard lock(mu);
    done += mine;
    if (done == count) all_done.notify_all();
  }
};

}  // namespace

std::vector<std::pair<std::string, Piece>> sha256_hex_pieces_parallel(std::vector<Piece> pieces) {
  std::vector<std::pair<std::string, Piece>> out;
  out.reserve(pieces.size());
  if (pieces.empty()) return out;
  auto work = std::make_shared<Work>(std::move(pieces));
  if (work->count > 1) {
    auto& pool = rt::runtime().blocking_pool();
    const std::size_t helpers = std::min(work->count - 1, rt::runtime().worker_count());
    for (std::size_t h = 0; h < helpers; ++h) {
      boost::asio::post(pool, [work] { work->run(); });
    }
  }
  work->run();
  {
    std::unique_lock lock(work->mu);
    work->all_done.wait(lock, [&] { return work->done == work->count; });
  }
  for (const std::size_t i : work->failed) work->digests[i] = digest_of(work->pieces[i]);
  for (std::size_t i = 0; i < work->count; ++i) {
    out.emplace_back(std::move(work->digests[i]), std::move(work->pieces[i]));
  }
  return out;
}

}  // namespace cloud::sdk
