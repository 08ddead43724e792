// curl's allocator: a block leaves nothing that was written into it behind
// once freed, moved by a realloc or copied, also curl's receive buffer, of
// which only the part an answer filled is wiped.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/codec/hex.h"
#include "foundation/crypto/random.h"
#include "foundation/crypto/secure_wipe.h"
#include "foundation/http/client/curl_memory.h"
#include "foundation/http/client/exit_guard.h"
#include "foundation/http/http_client.h"
#include "memory_scan.h"

namespace cloud::http::detail {
namespace {

using test_support::copies_in_memory;

std::string fresh(std::size_t length) {
  unsigned char raw[16];
  crypto::random_bytes(raw);
  return codec::hex_encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw)).substr(0, length);
}

// A secret in two parts: the test never holds them side by side.
struct Needle {
  std::string head = fresh(8), tail = fresh(24);
  std::size_t size() const { return head.size() + tail.size(); }
  void put(char* at) const {
    std::memcpy(at, head.data(), head.size());
    std::memcpy(at + head.size(), tail.data(), tail.size());
  }
  std::vector<std::string> left() const { return copies_in_memory(head, tail); }
};

TEST(CurlMemory, AFreedBlockKeepsNothingOfWhatWasWritten) {
  struct Case {
    const char* what;
    // The needle ends where the writing does: a wipe that stops short of
    // that leaves all of it.
    std::size_t size, written;
  };
  const Case cases[] = {
      {"a small block", 100, 100},
      {"another large block", 600000, 600000},
      {"the receive buffer, a short answer", kReceiveBlock, 200},
      {"the receive buffer, up to a mark", kReceiveBlock, 4096},
      {"the receive buffer, just past a mark", kReceiveBlock, 4096 + 32},
      {"the receive buffer, a long answer", kReceiveBlock, 200000},
      {"the receive buffer, all of it", kReceiveBlock, kReceiveBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Needle needle;
    auto* p = static_cast<char*>(wiping_malloc(c.size));
    ASSERT_NE(p, nullptr);
    const auto write = [&] {
      std::memset(p, 'x', c.written - needle.size());
      needle.put(p + c.written - needle.size());
      ASSERT_EQ(needle.left().size(), 1u);  // the scan sees it while the block holds it
    };
    // The wipe, seen while the block is still held: whatever the allocator
    // then does with a freed block.
    write();
    wipe_block(p, ::malloc_usable_size(p));
    EXPECT_EQ(needle.left(), std::vector<std::string>{}) << "left by the wipe";
    // And through the free. A receive buffer is kept by the thread, so this
    // sees what its wipe left too; of a block given back to glibc, only
    // AddressSanitizer's quarantine keeps the bytes as they were (glibc reuses
    // or unmaps them): in another build this passes without a wipe.
    write();
    wiping_free(p);
    EXPECT_EQ(needle.left(), std::vector<std::string>{}) << "left by the free";
  }
}

TEST(CurlMemory, AReceiveBufferIsKeptWipedForTheThreadsNextOne) {
  // Answers of several lengths, longer and shorter than the one before: the
  // block comes back to the thread each time and keeps none of them.
  const std::size_t answers[] = {4096 + 32, 1024 + 32, 200000, 100};
  auto* p = static_cast<char*>(wiping_malloc(kReceiveBlock));
  ASSERT_NE(p, nullptr);
  wiping_free(p);
  for (const std::size_t written : answers) {
    SCOPED_TRACE(written);
    auto* q = static_cast<char*>(wiping_malloc(kReceiveBlock));
    ASSERT_EQ(q, p);  // the kept one
    const Needle needle;
    std::memset(q, 'x', written - needle.size());
    needle.put(q + written - needle.size());
    ASSERT_EQ(needle.left().size(), 1u);
    wiping_free(q);
    EXPECT_EQ(needle.left(), std::vector<std::string>{});
  }
}

// The old block of a move, and the freed copies, are read after glibc has them
// back: only AddressSanitizer's quarantine keeps their bytes as they were, so
// these catch a missing wipe in the sanitizer tree alone.
TEST(CurlMemory, AGrownShrunkOrCopiedBlockLeavesNoCopyBehind) {
  struct Case {
    const char* what;
    std::size_t first, then;
  };
  const Case resized[] = {{"grown far (moved)", 64, 1 << 20}, {"grown a little", 64, 70}, {"shrunk", 4096, 16}};
  for (const Case& c : resized) {
    SCOPED_TRACE(c.what);
    const Needle needle;
    auto* p = static_cast<char*>(wiping_malloc(c.first));
    ASSERT_NE(p, nullptr);
    needle.put(p + 8);
    auto* q = static_cast<char*>(wiping_realloc(p, c.then));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(needle.left().size(), 1u);  // the one the block holds now
    wiping_free(q);
    EXPECT_EQ(needle.left(), std::vector<std::string>{});
  }

  const Needle copied;
  char text[64] = {};
  copied.put(text);
  char* dup = wiping_strdup(text);
  crypto::secure_wipe(text, sizeof text);
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(copied.left().size(), 1u);
  wiping_free(dup);
  EXPECT_EQ(copied.left(), std::vector<std::string>{});

  const Needle zeroed;
  auto* z = static_cast<char*>(wiping_calloc(4, 64));
  ASSERT_NE(z, nullptr);
  zeroed.put(z + 100);
  wiping_free(z);
  EXPECT_EQ(zeroed.left(), std::vector<std::string>{});
}

TEST(CurlMemory, FreeHeaderListWipesTheLinesOfCurlsOwnCopies) {
  init_curl_once();  // curl allocates with ours from here on
  const Needle needle;
  char line[64] = "Authorization: ";
  needle.put(line + std::strlen(line));
  curl_slist* list = curl_slist_append(nullptr, line);
  crypto::secure_wipe(line, sizeof line);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(needle.left().size(), 1u);
  free_header_list(list);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(needle.left(), std::vector<std::string>{});
}

// The one wipe of header values serves the engine's headers and a websocket
// upgrade's name-value pairs alike: the values' bytes go, the names stay.
TEST(CurlMemory, HeaderValuesAreWipedInEitherKindOfList) {
  const auto check = [](auto list, const char* kind) {
    SCOPED_TRACE(kind);
    const Needle needle;
    list.reserve(2);  // no element is copied on growth
    list.emplace_back("Accept", "*/*");
    list.emplace_back("Authorization", std::string(needle.size(), '\0'));
    auto& [name, value] = list.back();
    needle.put(value.data());
    ASSERT_EQ(needle.left().size(), 1u);
    wipe_header_values(list);
    EXPECT_EQ(needle.left(), std::vector<std::string>{});
    auto& [first_name, first_value] = list.front();
    EXPECT_EQ(first_name, "Accept");
    EXPECT_EQ(first_value, "");
    EXPECT_EQ(name, "Authorization");
    EXPECT_EQ(value, "");
  };
  check(Headers{}, "http::Headers");
  check(std::vector<std::pair<std::string, std::string>>{}, "name-value pairs");
}

}  // namespace
}  // namespace cloud::http::detail
