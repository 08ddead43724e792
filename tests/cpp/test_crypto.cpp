/*
 * Checks SHA-1, SHA-256, HMAC-SHA256 and BLAKE3 in two ways: against digests written out in hex,
 * and against Python's hashlib and hmac and the b3sum tool. For the second way a test writes
 * seeded pseudo-random bytes to files in a temporary directory, runs the other program through
 * popen and compares its printed hex with the digest computed here from the same bytes. The
 * streaming hashers are held to the one-shot functions or to the same outside digest, so both ways
 * of hashing must agree.
 */
#include "test_paths.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "foundation/crypto/blake3.h"
#include "foundation/crypto/hmac.h"
#include "foundation/crypto/sha.h"

using namespace cloud::crypto;

namespace {

// Two lowercase digits per byte, high nibble first and zeros kept: byte 0x0b becomes "0b". The
// comparisons are on text, so both the case and the leading zeros matter.
template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Inverse of hex for test keys: the 50 digits of the RFC key give 25 bytes. Testing i + 1 < size()
// keeps the empty string from wrapping below zero and drops an odd last digit; std::stoi throws on
// a pair that starts with no hex digit.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The standard fixes mt19937's output, so a seed gives the same bytes on every run and a failure
// can be repeated. The cast keeps the low 8 bits of each number, so zero bytes and newlines occur
// too.
std::string pseudo_random(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

}  // namespace

// FIPS 180-2 examples and the usual extra vectors.
TEST(Sha, PublishedVectors) {
  struct Case {
    std::string message;
    const char* sha1;
    const char* sha256;
  };
  // The 56-byte message is the shortest kind whose padding spills over: 56 + 1 marker byte + 8
  // length bytes is 65, one more than a block. The NUL after "blob 0" is appended as a string of
  // its own, because construction from a literal stops at the first NUL.
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"blob 0" + std::string(1, '\0'), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391",
       "473a0f4c3be8a93681a267e3b1e9a7dcda1185436fe141f7749120a303721813"},
  };
  for (const auto& c : cases) {
    // Cut to 20 characters so that the million-byte message doesn't flood a failure report.
    SCOPED_TRACE(c.message.substr(0, 20));
    EXPECT_EQ(hex(sha1(c.message)), c.sha1);
    EXPECT_EQ(hex(sha256(c.message)), c.sha256);
  }
}

// Every split of a message, including ones that cut a 64-byte block, gives
// the one-shot digest; finish() leaves the hasher ready for the next message.
TEST(Sha, StreamingMatchesOneShotAtEverySplit) {
  const std::string msg = pseudo_random(200, 7);
  const auto want1 = sha1(msg);
  const auto want256 = sha256(msg);
  // Both hashers live across all 201 cuts, so state left over by one finish() would spoil the next
  // digest.
  Sha1 s1;
  Sha256 s256;
  for (std::size_t cut = 0; cut <= msg.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string_view v(msg);
    // At cut 0 the first piece is empty and at cut 200 the second is; substr at exactly size() is
    // valid and yields an empty view.
    s1.update(v.substr(0, cut)).update(v.substr(cut));
    s256.update(v.substr(0, cut)).update(v.substr(cut));
    ASSERT_EQ(s1.finish(), want1);
    ASSERT_EQ(s256.finish(), want256);
  }
  EXPECT_EQ(hex(s256.finish()), hex(sha256("")));
}

TEST(Sha, MovedHasherKeepsItsState) {
  Sha256 a;
  a.update("ab");
  Sha256 b = std::move(a);
  // The two bytes fed before the move must count: a hasher that restarted would give the digest of
  // "c" alone.
  b.update("c");
  EXPECT_EQ(hex(b.finish()), hex(sha256("abc")));
}

// RFC 4231 test cases 1, 2, 4, 6 and 7 (keys shorter than, and longer than,
// the 64-byte block).
TEST(Hmac, Rfc4231Vectors) {
  struct Case {
    std::string key;
    std::string data;
    const char* mac;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size "
       "data. The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(hex(hmac_sha256(c.key, c.data)), c.mac);
  }
}

// Against Python's hashlib and hmac on content of many lengths, empty key
// and message included.
TEST(Sha, AgreesWithHashlib) {
  namespace fs = std::filesystem;
  const auto dir = fs::temp_directory_path() / ("crypto_test_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // 55 bytes is the longest message whose padding still fits one 64-byte block (55 + 1 + 8 = 64);
  // 56 needs a second.
  const std::size_t sizes[] = {0, 1, 55, 56, 63, 64, 65, 1000, 65536 + 3, 3 << 20};
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const std::string data = pseudo_random(sizes[i], static_cast<unsigned>(i));
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // Python opens it.
    std::ofstream(dir / std::to_string(i), std::ios::binary) << data;
    // Key lengths grow by 9 and are clamped by the data: file 0 has an empty key, file 1 a single
    // byte, file 7 has 63 bytes and file 8 has 72, past the block size. The script's d[:i*9]
    // clamps alike, so the two must change together.
    const std::string key = data.substr(0, i * 9);
    expected.push_back(hex(sha1(data)) + " " + hex(sha256(data)) + " " +
                       hex(hmac_sha256(key, data)));
  }
  const std::string script =
      "import hashlib,hmac,sys\n"
      "for i in range(int(sys.argv[2])):\n"
      "  d=open(sys.argv[1]+'/'+str(i),'rb').read()\n"
      "  print(hashlib.sha1(d).hexdigest(), hashlib.sha256(d).hexdigest(),"
      " hmac.new(d[:i*9], d, 'sha256').hexdigest())\n";
  std::ofstream(dir / "check.py") << script;
  const std::string cmd = std::string(CLOUD_SDK_PYTHON) + " " + (dir / "check.py").string() +
                          " " + dir.string() + " " + std::to_string(std::size(sizes));
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> got;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    got.push_back(s);
  }
  // Non-fatal, so the directory is still removed when the script fails.
  EXPECT_EQ(pclose(p), 0);
  fs::remove_all(dir);
  EXPECT_EQ(got, expected);
}

// Against b3sum on lengths around BLAKE3's 1 KiB chunks and the SIMD lane
// widths, the empty input included; the streaming hasher fed in uneven
// pieces gives the same digest.
TEST(Blake3, AgreesWithB3sum) {
  namespace fs = std::filesystem;
  const auto dir = fs::temp_directory_path() / ("blake3_test_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::size_t sizes[] = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 16 * 1024 + 1,
                               (1 << 20) + 7};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const std::string data = pseudo_random(sizes[i], static_cast<unsigned>(100 + i));
    const auto file = dir / std::to_string(i);
    std::ofstream(file, std::ios::binary) << data;
    FILE* p = popen(("b3sum --no-names " + file.string()).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[128] = {};
    // If b3sum can't be run, nothing reaches the pipe and the test fails here instead of skipping.
    ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
    EXPECT_EQ(pclose(p), 0);
    std::string want(line);
    if (!want.empty() && want.back() == '\n') want.pop_back();
    EXPECT_EQ(hex(blake3(data)), want) << sizes[i] << " bytes";
    Blake3Hasher h;
    // Pieces of 1, 4, 13, 40 and 121 bytes start at 0, 1, 5, 18 and 58; the comma makes at advance
    // by the old step first. Empty input never enters the loop, so finish() runs with no update.
    for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 + 1)
      h.update(std::string_view(data).substr(at, step));
    EXPECT_EQ(hex(h.finish()), want) << sizes[i] << " bytes streamed";
  }
  fs::remove_all(dir);
}

TEST(Blake3, FinishStartsANewMessage) {
  Blake3Hasher h;
  h.update("abc");
  EXPECT_EQ(hex(h.finish()), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_EQ(hex(h.finish()), hex(blake3("")));
  // Pins the empty digest to a constant, since the line above only compares the hasher with
  // blake3.
  EXPECT_EQ(hex(blake3("")), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}
