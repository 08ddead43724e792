/*
 * Makes P-256 keys, signs with them and checks public points, using OpenSSL for the number and
 * curve arithmetic. A random or given scalar must pass scalar_in_range before public_point_of
 * derives its point. Signing hashes the message, feeds scalar and hash to NonceState to obtain the
 * nonce, then computes r and s from it. Operations that need the curve build their own Curve, so
 * they share no OpenSSL context with other calls.
 */
#include "foundation/crypto/ecdsa_p256.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <memory>

#include "foundation/crypto/hmac.h"
#include "foundation/crypto/random.h"
#include "foundation/crypto/secure_wipe.h"
#include "foundation/text/secret_text.h"

namespace cloud::crypto {
namespace {

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
// Clears the coordinates before freeing, since the point computed while signing comes from the
// secret nonce.
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
using CtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;

// Empties the thread's OpenSSL error queue, so that a later, unrelated OpenSSL call on this thread
// does not report this failure as its own.
std::unexpected<std::string> openssl_failure(std::string what) {
  ERR_clear_error();
  return std::unexpected(std::move(what));
}

// Numbers taken from the context's frame; secret ones are marked so that
// OpenSSL picks its constant-time paths.
struct Frame {
  // The numbers belong to the context and are valid only while the frame lives. A Frame must be
  // declared after its Curve, so that it ends before the context is freed.
  BN_CTX* ctx;
  explicit Frame(BN_CTX* c) : ctx(c) { BN_CTX_start(ctx); }
  ~Frame() { BN_CTX_end(ctx); }
  // Once BN_CTX_get has failed, later calls in the same frame fail too, so callers need to test
  // only the last number they took.
  BIGNUM* get(bool secret = false) {
    BIGNUM* b = BN_CTX_get(ctx);
    if (b && secret) BN_set_flags(b, BN_FLG_CONSTTIME);
    return b;
  }
};

// Must be tested before use, as either allocation can fail.
struct Curve {
  GroupPtr group{EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)};
  CtxPtr ctx{BN_CTX_secure_new()};
  explicit operator bool() const { return group && ctx; }
};

// 32 big-endian bytes of a number below 2^256.
bool to_bytes32(const BIGNUM* v, std::uint8_t* out) { return BN_bn2binpad(v, out, 32) == 32; }

bool scalar_in_range(const Curve& c, const std::uint8_t* bytes) {
  Frame f(c.ctx.get());
  BIGNUM* d = f.get(true);
  if (!d || !BN_bin2bn(bytes, 32, d)) return false;
  // The order is borrowed from the group and must not be freed.
  const BIGNUM* n = EC_GROUP_get0_order(c.group.get());
  return !BN_is_zero(d) && BN_cmp(d, n) < 0;
}

bool public_point_of(const Curve& c, const std::uint8_t* scalar, P256Point& out) {
  Frame f(c.ctx.get());
  BIGNUM* d = f.get(true);
  PointPtr q(EC_POINT_new(c.group.get()));
  if (!d || !q || !BN_bin2bn(scalar, 32, d)) return false;
  // The scalar stands in the generator's place and the other point is null, so this computes d·G.
  if (!EC_POINT_mul(c.group.get(), q.get(), d, nullptr, nullptr, c.ctx.get())) return false;
  return EC_POINT_point2oct(c.group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(),
                            out.size(), c.ctx.get()) == out.size();
}

// The HMAC-DRBG state of RFC 6979 section 3.2, wiped when it goes.
struct NonceState {
  std::string k = std::string(32, '\0');
  std::string v = std::string(32, '\x01');
  std::string scratch;
  ~NonceState() {
    for (std::string* s : {&k, &v, &scratch}) text::wipe(*s);
  }
  static std::string as_text(const Sha256Digest& d) {
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
  }
  // The digest is complete before target is overwritten, so target may be the key k or the message
  // itself; step uses it both ways.
  void mac_into(std::string& target, std::string_view message) {
    const Sha256Digest d = hmac_sha256(k, message);
    target.assign(reinterpret_cast<const char*>(d.data()), d.size());
  }
  // K = HMAC_K(V || tag || rest); V = HMAC_K(V).
  void step(char tag, std::string_view rest) {
    scratch.clear();
    // Reserving everything first, 97 bytes for the 64-byte seed, keeps the appends from
    // reallocating and leaving secret bytes in freed memory.
    scratch.reserve(32 + 1 + rest.size());
    scratch.append(v);
    scratch.push_back(tag);
    scratch.append(rest);
    // The order matters: V must be computed under the new K.
    mac_into(k, scratch);
    mac_into(v, v);
  }
};

}  // namespace

P256SigningKey::P256SigningKey(P256SigningKey&& other) noexcept
    : d_(other.d_), public_(other.public_) {
  // Copying an array leaves the source intact, so its scalar is wiped by hand. The source keeps
  // its public point but can no longer sign for it.
  secure_wipe(other.d_.data(), other.d_.size());
}

P256SigningKey& P256SigningKey::operator=(P256SigningKey&& other) noexcept {
  // Without this test, assigning a key to itself would wipe its own scalar.
  if (this != &other) {
    d_ = other.d_;
    public_ = other.public_;
    secure_wipe(other.d_.data(), other.d_.size());
  }
  return *this;
}

P256SigningKey::~P256SigningKey() { secure_wipe(d_.data(), d_.size()); }

std::expected<P256SigningKey, std::string> P256SigningKey::generate() {
  Curve c;
  if (!c) return openssl_failure("P-256 curve unavailable");
  P256SigningKey key;
  // Drawing again, instead of reducing modulo n, keeps every allowed scalar equally likely.
  do {
    random_bytes(key.d_);
  } while (!scalar_in_range(c, key.d_.data()));
  if (!public_point_of(c, key.d_.data(), key.public_)) return openssl_failure("P-256 point multiplication failed");
  return key;
}

std::expected<P256SigningKey, std::string> P256SigningKey::from_scalar(
    std::span<const std::uint8_t, 32> d) {
  Curve c;
  if (!c) return openssl_failure("P-256 curve unavailable");
  P256SigningKey key;
  // From here the copy belongs to key, whose destructor wipes it on the error returns too.
  std::copy(d.begin(), d.end(), key.d_.begin());
  if (!scalar_in_range(c, key.d_.data())) return std::unexpected(std::string("P-256 scalar out of range"));
  if (!public_point_of(c, key.d_.data(), key.public_)) return openssl_failure("P-256 point multiplication failed");
  return key;
}

std::expected<P256Signature, std::string> P256SigningKey::sign_sha256(std::string_view message) const {
  static const std::string kFailed = "signature operation failed";
  Curve c;
  if (!c) return openssl_failure(kFailed);
  const EC_GROUP* group = c.group.get();
  BN_CTX* ctx = c.ctx.get();
  const BIGNUM* n = EC_GROUP_get0_order(group);
  Frame f(ctx);
  BIGNUM* e = f.get();
  BIGNUM* d = f.get(true);
  BIGNUM* k = f.get(true);
  BIGNUM* kinv = f.get(true);
  BIGNUM* x = f.get();
  BIGNUM* r = f.get();
  BIGNUM* s = f.get(true);
  BIGNUM* n_minus_2 = f.get();
  PointPtr point(EC_POINT_new(group));
  // n_minus_2 was taken last, so this test covers all the numbers above.
  if (!n_minus_2 || !point) return openssl_failure(kFailed);

  // The digest as an integer mod n (bits2int equals the plain integer for
  // a 256-bit group and hash), then as 32 octets.
  const Sha256Digest h1 = sha256(message);
  std::array<std::uint8_t, 32> h1_octets{};
  if (!BN_bin2bn(h1.data(), 32, e) || !BN_nnmod(e, e, n, ctx) || !to_bytes32(e, h1_octets.data()) ||
      !BN_bin2bn(d_.data(), 32, d))
    return openssl_failure(kFailed);

  NonceState drbg;
  std::string seed;
  seed.reserve(64);
  seed.append(reinterpret_cast<const char*>(d_.data()), 32);
  seed.append(reinterpret_cast<const char*>(h1_octets.data()), 32);
  // The seed, scalar then reduced hash, is mixed in twice under different tags, as RFC 6979 lays
  // down. Changing the order or the tags would change every signature.
  drbg.step('\x00', seed);
  drbg.step('\x01', seed);
  text::wipe(seed);
  for (;;) {
    drbg.mac_into(drbg.v, drbg.v);
    if (!BN_bin2bn(reinterpret_cast<const unsigned char*>(drbg.v.data()), 32, k))
      return openssl_failure(kFailed);
    // A candidate outside [1, n - 1] is dropped, not reduced, which would favour some nonces. The
    // step below then changes K and V, so the next candidate differs.
    if (!BN_is_zero(k) && BN_cmp(k, n) < 0) break;
    drbg.step('\x00', {});
  }

  // r = x(k·G) mod n; s = k^-1 (e + r·d) mod n, the inverse by Fermat in
  // constant time.
  if (!EC_POINT_mul(group, point.get(), k, nullptr, nullptr, ctx) ||
      !EC_POINT_get_affine_coordinates(group, point.get(), x, nullptr, ctx) || !BN_nnmod(r, x, n, ctx) ||
      !BN_copy(n_minus_2, n) || !BN_sub_word(n_minus_2, 2) ||
      !BN_mod_exp_mont_consttime(kinv, k, n_minus_2, n, ctx, nullptr) || !BN_mod_mul(s, r, d, n, ctx) ||
      !BN_mod_add(s, s, e, n, ctx) || !BN_mod_mul(s, s, kinv, n, ctx))
    return openssl_failure(kFailed);
  // The nonce is as secret as the scalar: with k known, s = k^-1 (e + r·d) can be solved for d.
  BN_clear(k);
  BN_clear(kinv);
  BN_clear(d);
  // Zero is not allowed for r or s. The nonce is fixed by key and message, so calling again with
  // the same input gives the same result.
  if (BN_is_zero(r) || BN_is_zero(s)) return std::unexpected(kFailed);
  P256Signature sig{};
  // Both halves are padded to 32 bytes, so a small r or s keeps its leading zeros and s starts at
  // byte 32.
  if (!to_bytes32(r, sig.data()) || !to_bytes32(s, sig.data() + 32)) return openssl_failure(kFailed);
  return sig;
}

bool p256_point_is_valid(std::span<const std::uint8_t> sec1) {
  // This also refuses compressed points, which have 33 bytes, and the one-byte encoding of the
  // point at infinity.
  if (sec1.size() != 65 || sec1[0] != 0x04) return false;
  Curve c;
  if (!c) return false;
  Frame f(c.ctx.get());
  BIGNUM* p = f.get();
  BIGNUM* x = f.get();
  BIGNUM* y = f.get();
  PointPtr point(EC_POINT_new(c.group.get()));
  if (!y || !point || !EC_GROUP_get_curve(c.group.get(), p, nullptr, nullptr, c.ctx.get()) ||
      !BN_bin2bn(sec1.data() + 1, 32, x) || !BN_bin2bn(sec1.data() + 33, 32, y)) {
    ERR_clear_error();
    return false;
  }
  // Arithmetic is modulo p, so without this test a small x and x + p would be two encodings of one
  // point.
  if (BN_cmp(x, p) >= 0 || BN_cmp(y, p) >= 0) return false;
  // Being on the curve is enough: P-256 has cofactor 1, so no separate subgroup test is needed.
  const bool ok = EC_POINT_set_affine_coordinates(c.group.get(), point.get(), x, y, c.ctx.get()) == 1 &&
                  EC_POINT_is_on_curve(c.group.get(), point.get(), c.ctx.get()) == 1;
  // A point off the curve can leave an entry in the error queue, so it is emptied whatever the
  // outcome.
  ERR_clear_error();
  return ok;
}

}  // namespace cloud::crypto
