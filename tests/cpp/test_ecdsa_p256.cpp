/*
 * Pins P-256 signing, scalar range checks and point validation to fixed answers, then compares
 * them with an independent implementation. Keys come either from a hex scalar through key_of or
 * from generate, and their points and signatures are turned into hex for comparison. The last test
 * collects rows of scalar, point, message and signature, writes them to a temporary file and has a
 * Python script print one verdict per line. The order of the rows matters there, because the
 * expected output is built by walking the same list.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/codec/hex.h"
#include "foundation/crypto/ecdsa_p256.h"
#include "python_check.h"

using namespace cloud::crypto;
using cloud::codec::hex_decode;
using cloud::codec::hex_encode;

namespace {

std::string bytes(const auto& a) { return std::string(reinterpret_cast<const char*>(a.data()), a.size()); }

// The hex must decode to at most 32 bytes, because the copy is bounded by the source and not by
// the array, and it must name a scalar that from_scalar accepts, because both results are
// dereferenced unchecked.
P256SigningKey key_of(std::string_view hex) {
  const std::string d = *hex_decode(hex);
  std::array<std::uint8_t, 32> scalar{};
  std::copy(d.begin(), d.end(), scalar.begin());
  return std::move(*P256SigningKey::from_scalar(scalar));
}

constexpr char kRfcKey[] = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";

}  // namespace

// RFC 6979 appendix A.2.5: P-256 with SHA-256.
TEST(EcdsaP256, GivesTheRfc6979Signatures) {
  const P256SigningKey key = key_of(kRfcKey);
  EXPECT_EQ(hex_encode(bytes(key.public_point())),
            "04"
            "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
            "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
  struct Case {
    std::string message, r, s;
  };
  const Case cases[] = {
      {"sample", "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
       "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
      {"test", "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
       "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto sig = key.sign_sha256(c.message);
    ASSERT_TRUE(sig) << sig.error();
    // The signature is r followed by s, each at its full 32 bytes. The second case has an s
    // starting with 01, so a shortened or DER-encoded form would not match.
    EXPECT_EQ(hex_encode(bytes(*sig)), c.r + c.s);
    // Signing again must give the same bytes, which a random nonce would break.
    EXPECT_EQ(key.sign_sha256(c.message).value(), *sig);
  }
}

TEST(EcdsaP256, ScalarsOutsideTheGroupOrderAreRefused) {
  const std::string zero(64, '0');
  const std::string n = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
  const std::string n_minus_1 = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";
  // The edges lie at zero and at the group order n: n itself is refused while n - 1 is the largest
  // scalar accepted.
  for (const auto& [hex, ok] : std::vector<std::pair<std::string, bool>>{{zero, false}, {n, false}, {n_minus_1, true}, {std::string(64, 'f'), false}}) {
    const std::string d = *hex_decode(hex);
    std::array<std::uint8_t, 32> scalar{};
    std::copy(d.begin(), d.end(), scalar.begin());
    EXPECT_EQ(P256SigningKey::from_scalar(scalar).has_value(), ok) << hex;
  }
}

TEST(EcdsaP256, PointCheckRefusesWhatIsNotAnUncompressedCurvePoint) {
  const std::string good = hex_encode(bytes(key_of(kRfcKey).public_point()));
  const std::string p = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
  struct Case {
    std::string hex;
    bool valid;
  };
  // A good point is 130 hex digits: 2 of tag, 64 of x and 64 of y. Cutting at 128 therefore drops
  // the last byte of y, and changing digit 129 alters only the end of y, which leaves tag, length
  // and x as they were.
  const Case cases[] = {
      {good, true},
      {"02" + good.substr(2), false},                          // compressed tag
      {good.substr(0, 128), false},                            // short
      {good + "00", false},                                    // long
      {good.substr(0, 128) + (good[129] == '0' ? "1" : "0") + good.substr(130), false},  // off the curve
      {"04" + p + good.substr(66), false},                     // x not below p
      {"04" + good.substr(2, 64) + p, false},                  // y not below p
      {"04" + std::string(128, '0'), false},
  };
  for (const auto& c : cases) {
    const std::string raw = *hex_decode(c.hex);
    EXPECT_EQ(p256_point_is_valid({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()}), c.valid) << c.hex;
  }
}

// Python's cryptography checks fresh keys' signatures two ways: it verifies
// them against the public point, and its own deterministic signer (RFC 6979)
// must give the same bytes for the same scalar and message.
TEST(EcdsaP256, PythonCryptographyAgreesWithFreshKeys) {
  struct Row {
    std::string scalar, point, message, signature;
  };
  std::vector<Row> rows;
  const std::string messages[] = {"", "a", "quillmarsh-secret-resolve-v1\nPOST\n/workload/v1/resolve\n0\nfunction-agent\nc\n",
                                  std::string(1000, '\xff')};
  for (int i = 0; i < 6; ++i) {
    auto key = P256SigningKey::generate();
    ASSERT_TRUE(key) << key.error();
    EXPECT_TRUE(p256_point_is_valid(key->public_point()));
    for (const auto& m : messages) {
      // The key's index is appended to each message, so even the empty one is signed here as "0"
      // to "5". The truly empty message is covered by the fixed key below.
      auto sig = key->sign_sha256(m + std::to_string(i));
      ASSERT_TRUE(sig) << sig.error();
      // An empty scalar tells the script that only verification is possible for this row.
      rows.push_back({"", hex_encode(bytes(key->public_point())), hex_encode(m + std::to_string(i)),
                      hex_encode(bytes(*sig))});
    }
  }
  const std::string known = "0000000000000000000000000000000000000000000000000000000000000007";
  for (const auto& m : messages) {
    auto sig = key_of(known).sign_sha256(m);
    rows.push_back({known, hex_encode(bytes(key_of(known).public_point())), hex_encode(m), hex_encode(bytes(*sig))});
  }
  rows.push_back({kRfcKey, hex_encode(bytes(key_of(kRfcKey).public_point())), hex_encode(std::string("sample")),
                  hex_encode(bytes(*key_of(kRfcKey).sign_sha256("sample")))});
  // A changed bit must be refused, or the check proves nothing.
  Row tampered = rows.front();
  // Digit 5 falls in the third byte of r. The copied row has no scalar, so the script prints a
  // bare "refused" for it.
  tampered.signature[5] = tampered.signature[5] == '0' ? '1' : '0';
  rows.push_back(tampered);

  // The process id keeps test processes running at the same time from overwriting each other's
  // file.
  const std::string input = testing::TempDir() + "ecdsa_check_" + std::to_string(getpid()) + ".txt";
  if (FILE* f = std::fopen(input.c_str(), "w")) {
    // The x before each field keeps empty scalars and messages visible to split(), which would
    // otherwise drop them and shift the columns; the script strips it again.
    for (const auto& r : rows)
      std::fprintf(f, "x%s x%s x%s x%s\n", r.scalar.c_str(), r.point.c_str(), r.message.c_str(), r.signature.c_str());
    std::fclose(f);
  }
  const std::string out = cloud::test_support::run_python(R"PY(
import sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature, decode_dss_signature
for line in open(sys.argv[1]):
    scalar, point, message, sig = (bytes.fromhex(x[1:]) for x in line.split())
    pub = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), point)
    r, s = int.from_bytes(sig[:32], 'big'), int.from_bytes(sig[32:], 'big')
    try:
        pub.verify(encode_dss_signature(r, s), message, ec.ECDSA(hashes.SHA256()))
        verdict = 'verified'
    except Exception:
        verdict = 'refused'
    if scalar:
        priv = ec.derive_private_key(int.from_bytes(scalar, 'big'), ec.SECP256R1())
        theirs = decode_dss_signature(priv.sign(message, ec.ECDSA(hashes.SHA256(), deterministic_signing=True)))
        verdict += ' same' if theirs == (r, s) else ' different'
    print(verdict)
)PY", {input});
  std::remove(input.c_str());
  std::string expected;
  // The bound leaves out the last row, the tampered one, whose verdict is added separately.
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) expected += rows[i].scalar.empty() ? "verified\n" : "verified same\n";
  expected += "refused\n";
  EXPECT_EQ(out, expected);
}
