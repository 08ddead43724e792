/*
 * Checks the texts a WorkloadIdentity derives from its key pair, the text it signs for a secret
 * resolve request, the signatures, and the check for public keys. create makes a new key on each
 * call, so key and signature tests assert length, alphabet, equality and difference instead of
 * fixed values. The canonical text and the error messages don't depend on the key and are compared
 * whole.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "credentials/workload_identity.h"
#include "foundation/codec/base64.h"
#include "foundation/crypto/ecdsa_p256.h"

using namespace cloud::agent;
using cloud::codec::base64url_decode;
using cloud::codec::base64url_encode;

TEST(WorkloadIdentity, TextsHaveTheirFixedShapeAndEachAgentItsOwnKey) {
  std::set<std::string> keys;
  for (int i = 0; i < 8; ++i) {
    auto id = WorkloadIdentity::create();
    ASSERT_TRUE(id) << id.error().full_text();
    const std::string& key = (*id)->credential_public_key();
    // An uncompressed P-256 point is 65 bytes: the tag 0x04, then 32 bytes each for X and Y. That
    // is 520 bits, so unpadded base64url needs 87 characters. The top six bits of 0x04 are 000001,
    // which encodes as "B".
    EXPECT_EQ(key.size(), 87u);
    EXPECT_EQ(key[0], 'B');
    EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    EXPECT_EQ((*id)->credential_transport_identity(), "function-agent-p256:" + key);
    // The prefix has 20 characters, and 20 + 87 = 107.
    EXPECT_EQ((*id)->credential_transport_identity().size(), 107u);
    EXPECT_TRUE(check_credential_public_key(key));
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 8u);
}

TEST(WorkloadIdentity, CanonicalTextIsSevenLinesWithNothingEscaped) {
  struct Case {
    std::int64_t stamp;
    std::string consumer, token, text;
  };
  // The first three of the seven lines; time stamp, "function-agent", consumer and token follow.
  // No newline comes after the token, so an empty token leaves a text that ends in the newline
  // after the consumer.
  const std::string head = "quillmarsh-secret-resolve-v1\nPOST\n/workload/v1/resolve\n";
  const Case cases[] = {
      {1700000000123, "attempt-1", "tok", head + "1700000000123\nfunction-agent\nattempt-1\ntok"},
      {0, "a", "", head + "0\nfunction-agent\na\n"},
      {-5, "a\nb", "t\r\n", head + "-5\nfunction-agent\na\nb\nt\r\n"},
      {INT64_MIN, "", "x", head + "-9223372036854775808\nfunction-agent\n\nx"},
  };
  for (const auto& c : cases) EXPECT_EQ(secret_resolve_canonical_text(c.stamp, c.consumer, c.token), c.text);
}

TEST(WorkloadIdentity, SignaturesAreDeterministicAndCoverEveryInput) {
  auto id = WorkloadIdentity::create();
  ASSERT_TRUE(id);
  const auto sign = [&](std::int64_t t, std::string_view c, std::string_view b) {
    auto s = (*id)->sign_secret_resolve_request(t, c, b);
    EXPECT_TRUE(s);
    // A failed signing is recorded by the expectation above and yields "", so the comparisons
    // below still run.
    return s.value_or("");
  };
  const std::string base = sign(1, "attempt", "token");
  // A signature is 64 bytes, two 32-byte numbers, and 512 bits take 86 base64url characters
  // without padding.
  EXPECT_EQ(base.size(), 86u);
  EXPECT_EQ(base64url_decode(base).value_or("").size(), 64u);
  // Equality for equal input gives the following inequalities their meaning: with a random nonce,
  // two signatures would differ even if an input were left out of the signed text.
  EXPECT_EQ(sign(1, "attempt", "token"), base);
  EXPECT_NE(sign(2, "attempt", "token"), base);
  EXPECT_NE(sign(1, "attempu", "token"), base);
  EXPECT_NE(sign(1, "attempt", "tokem"), base);
  EXPECT_NE(sign(1, "attempt", "token\n"), base);
  auto other = WorkloadIdentity::create();
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->sign_secret_resolve_request(1, "attempt", "token").value_or(""), base);
}

TEST(WorkloadIdentity, PublicKeyCheckNamesEachFault) {
  auto id = WorkloadIdentity::create();
  ASSERT_TRUE(id);
  const std::string point = *base64url_decode((*id)->credential_public_key());
  std::string off_curve = point;
  // Byte 64 is the last byte of Y. Flipping its lowest bit keeps the length and the tag, so only
  // the curve check can refuse the point.
  off_curve[64] = static_cast<char>(off_curve[64] ^ 1);
  std::string compressed = point;
  // 0x02 is the SEC1 tag for a compressed point; the length stays 65, so the tag alone is at
  // fault.
  compressed[0] = 0x02;
  struct Case {
    std::string text, error;
  };
  // The rows go from the outer layer inwards: decoding, then length and tag, then the curve.
  // Symbol 43 is "+", which belongs to the standard base64 alphabet but not to the URL one.
  const Case cases[] = {
      {(*id)->credential_public_key() + "=", "decode Function Agent credential public key: Invalid padding"},
      {"B+" + (*id)->credential_public_key().substr(2), "decode Function Agent credential public key: Invalid symbol 43, offset 1."},
      {base64url_encode(point.substr(0, 64)), "Function Agent credential public key must use uncompressed P-256 SEC1 encoding"},
      {base64url_encode(compressed), "Function Agent credential public key must use uncompressed P-256 SEC1 encoding"},
      {base64url_encode(off_curve), "Function Agent credential public key is invalid"},
  };
  for (const auto& c : cases) {
    auto r = check_credential_public_key(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().full_text(), c.error);
  }
}
