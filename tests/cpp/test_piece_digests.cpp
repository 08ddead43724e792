#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "artifact_storage/ingest/piece_digests.h"
#include "foundation/codec/hex.h"
#include "foundation/crypto/sha.h"
#include "foundation/runtime/runtime.h"

using namespace cloud::sdk;

namespace {

std::string sha256_hex(std::string_view b) {
  const auto d = cloud::crypto::sha256(b);
  return cloud::codec::hex_encode({reinterpret_cast<const char*>(d.data()), d.size()});
}

Piece piece_of(std::string s) { return Piece::whole(std::make_shared<const std::string>(std::move(s))); }

}  // namespace

TEST(PieceDigests, KnownValues) {
  EXPECT_TRUE(sha256_hex_pieces_parallel({}).empty());
  auto one = sha256_hex_pieces_parallel({piece_of("abc")});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].first, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(one[0].second.bytes(), "abc");
  auto empty = sha256_hex_pieces_parallel({piece_of(""), Piece{}});
  ASSERT_EQ(empty.size(), 2u);
  for (const auto& [hex, p] : empty) {
    EXPECT_EQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  }
}

// Slices of one buffer, of many sizes: each pair is its own slice (the same
// bytes, not a copy) with its own digest, in input order.
TEST(PieceDigests, ManyPiecesComeBackInOrder) {
  std::mt19937 gen(2);
  auto buffer = std::make_shared<std::string>(3 << 20, '\0');
  for (auto& c : *buffer) c = static_cast<char>(gen());
  std::shared_ptr<const std::string> shared = buffer;
  std::vector<Piece> pieces;
  std::size_t offset = 0;
  for (std::size_t size = 1; offset + size <= shared->size(); size = size * 3 + 7) {
    pieces.push_back(Piece{shared, offset, size});
    offset += size;
  }
  for (int i = 0; i < 40; ++i) pieces.push_back(Piece{shared, static_cast<std::size_t>(i), 0});
  const auto want = pieces;
  const auto got = sha256_hex_pieces_parallel(pieces);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].second.offset, want[i].offset);
    EXPECT_EQ(got[i].second.size, want[i].size);
    EXPECT_EQ(got[i].second.bytes().data(), want[i].bytes().data());
    EXPECT_EQ(got[i].first, sha256_hex(want[i].bytes()));
  }
}

// Called from a blocking-pool thread while every other pool thread is busy,
// it must finish on its own thread instead of waiting for helpers that
// cannot start.
TEST(PieceDigests, FinishesWhenThePoolIsBusy) {
  auto& pool = cloud::rt::runtime().blocking_pool();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const std::size_t threads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i + 1 < threads; ++i) {
    boost::asio::post(pool, [released] { released.wait(); });
  }
  std::vector<Piece> pieces;
  for (int i = 0; i < 64; ++i) pieces.push_back(piece_of(std::string(1000 + i, 'x')));
  // Shared, so that a call that hangs past the test's end has its own.
  auto result = std::make_shared<std::promise<std::size_t>>();
  auto done = result->get_future();
  boost::asio::post(pool, [result, pieces] {
    result->set_value(sha256_hex_pieces_parallel(pieces).size());
  });
  const bool finished = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(finished) << "the digests waited for busy pool threads";
  EXPECT_EQ(done.get(), 64u);
}
