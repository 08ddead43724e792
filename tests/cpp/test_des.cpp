// Single DES against the published vectors and against OpenSSL's legacy DES.
#include "foundation/crypto/des.h"
#include "foundation/codec/hex.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using cloud::crypto::DesKeySchedule;

namespace {

// The decoded result is dereferenced unchecked, so the argument must be valid hex.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
  const std::string raw = *cloud::codec::hex_decode(hex);
  return std::vector<std::uint8_t>(raw.begin(), raw.end());
}

std::string to_hex(std::span<const std::uint8_t> b) {
  return cloud::codec::hex_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// The offset at counts bytes, not blocks, and at + 8 must not exceed v.size(), as copy_n checks
// nothing.
std::array<std::uint8_t, 8> block_of(const std::vector<std::uint8_t>& v, std::size_t at = 0) {
  std::array<std::uint8_t, 8> b{};
  std::copy_n(v.begin() + static_cast<std::ptrdiff_t>(at), 8, b.begin());
  return b;
}

}  // namespace

TEST(Des, PublishedVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      // FIPS 81, appendix B: "Now is t".
      {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
      // The classic worked example (key 133457799BBCDFF1).
      {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
      // Parity bits are ignored: the all-zero key and its odd-parity form agree.
      {"0000000000000000", "0000000000000000", "8ca64de9c1b123a7"},
      {"0101010101010101", "0000000000000000", "8ca64de9c1b123a7"},
      {"ffffffffffffffff", "ffffffffffffffff", "7359b2163e4edc58"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto key = block_of(from_hex(c.key));
    DesKeySchedule schedule(key);
    auto plain = block_of(from_hex(c.plain));
    auto out = schedule.encrypt_block(plain);
    EXPECT_EQ(to_hex(out), c.cipher);
    // Decrypts the block just computed with the same schedule, so one key setup must serve both
    // directions.
    EXPECT_EQ(to_hex(schedule.decrypt_block(out)), c.plain);
  }
}

// OpenSSL 3 has single DES only in its legacy provider; where that provider
// cannot be loaded the comparison is skipped, as the published vectors
// already pin the cipher.
TEST(Des, MatchesOpensslLegacyEcb) {
  std::mt19937_64 rng(20240611);
  // A writable array, because mkstemp puts the chosen name over the X's. Only the name is needed
  // afterwards; each round rewrites the file.
  char path[] = "/tmp/des_input_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  for (int round = 0; round < 12; ++round) {
    std::vector<std::uint8_t> key(8), data(64);
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    {
      // The inner scope closes the stream, so the data is flushed before openssl reads it.
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    // With -nopad the 64 bytes stay eight blocks; padding would add a ninth that encrypt_block
    // never produces. The default provider is named as well because loading one explicitly stops
    // it from loading by itself. In od, -v keeps repeated lines from being folded into an
    // asterisk.
    const std::string cmd = "openssl enc -des-ecb -provider legacy -provider default -nopad -K " +
                            to_hex(key) + " -in " + path + " 2>/dev/null | od -An -v -tx1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    const int status = pclose(p);
    std::string hex;
    for (char ch : out) {
      if (std::isxdigit(static_cast<unsigned char>(ch))) hex += ch;
    }
    // The shell reports the status of od, the last command in the pipe, so a failed openssl
    // usually shows up as empty output with status 0.
    if (status != 0 || hex.empty()) {
      // Must come before GTEST_SKIP, which returns from the test.
      unlink(path);
      GTEST_SKIP() << "openssl's legacy provider is not available here";
    }
    DesKeySchedule schedule(block_of(key));
    std::string ours;
    // ECB encrypts blocks independently, so eight calls at offsets 0, 8, up to 56, joined in
    // order, must equal openssl's 128 digits.
    for (std::size_t at = 0; at < data.size(); at += 8) {
      ours += to_hex(schedule.encrypt_block(block_of(data, at)));
    }
    EXPECT_EQ(ours, hex) << "key " << to_hex(key);
  }
  unlink(path);
}
