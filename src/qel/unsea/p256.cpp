// P-256 arithmetic behind the key, sealing and signature routines.
//
// The group and its constants are built once and only read afterwards, which
// OpenSSL allows from any number of threads. Secret scalars are multiplied
// with the constant-time ladders of EC_POINT_mul and wiped after use;
// verification works on public data only.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/base/text.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::unsea::internal {
namespace {

using base::Fail;
using base::Result;

// BN_clear_free zeroes the number before releasing it, so a Bn may hold a secret without a
// separate wipe.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
// Points are cleared as well, since an ECDH result is secret.
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

// Failed OpenSSL allocations leave as std::bad_alloc, while bad input and failed operations are
// reported through return values.
[[noreturn]] void OutOfMemory() { throw std::bad_alloc(); }

Bn NewBn() {
  Bn b(BN_new());
  if (!b) OutOfMemory();
  return b;
}

// Reads big-endian bytes into an ordinary BIGNUM. It is used for public values; secret scalars go
// through SecretBn.
Bn BnFromBytes(std::span<const uint8_t> bytes) {
  Bn b(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!b) OutOfMemory();
  return b;
}

BnCtx NewCtx() {
  BnCtx c(BN_CTX_new());
  if (!c) OutOfMemory();
  return c;
}

// n points into group, so the group must outlive it. Nothing here frees group or p, because the
// single instance in P256 stays for the life of the process. The byte forms let LessThan compare
// raw input without building BIGNUMs.
struct Curve {
  EC_GROUP* group = nullptr;
  const BIGNUM* n = nullptr;
  BIGNUM* p = nullptr;
  Bytes32 nBytes{};
  Bytes32 pBytes{};
  Bytes32 halfBytes{};
};

// The language runs this initializer once and makes concurrent first callers wait for it. If it
// throws, the next call tries again.
const Curve& P256() {
  static const Curve curve = [] {
    Curve c;
    c.group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    if (c.group == nullptr) {
      std::fprintf(stderr, "QelServer OpenSSL has no P-256 implementation\n");
      std::abort();
    }
    c.n = EC_GROUP_get0_order(c.group);
    c.p = BN_new();
    BnCtx ctx = NewCtx();
    if (c.p == nullptr || EC_GROUP_get_curve(c.group, c.p, nullptr, nullptr, ctx.get()) != 1) OutOfMemory();
    Bn half = NewBn();
    // n is odd, so the shift gives (n - 1) / 2, the largest s that is not above half. On a small
    // scale, n = 11 gives 5.
    if (BN_rshift1(half.get(), c.n) != 1) OutOfMemory();
    // Padding to 32 bytes keeps leading zeros, which the byte-wise comparisons depend on.
    BN_bn2binpad(c.n, c.nBytes.data(), 32);
    BN_bn2binpad(c.p, c.pBytes.data(), 32);
    BN_bn2binpad(half.get(), c.halfBytes.data(), 32);
    return c;
  }();
  return curve;
}

// a < b for 32-byte big-endian numbers, in time independent of the values.
bool LessThan(const uint8_t* a, const uint8_t* b) {
  unsigned borrow = 0;
  for (int i = 31; i >= 0; --i) {
    // Subtracts from the least significant byte up. 3 - 5 wraps to 0xFFFFFFFE, whose bit 8 is set,
    // so the borrow becomes 1; 5 - 3 leaves 2 and no borrow. All 32 bytes are visited, with no
    // early exit.
    unsigned diff = unsigned(a[i]) - unsigned(b[i]) - borrow;
    borrow = (diff >> 8) & 1;
  }
  // A borrow left after the top byte means a < b. Equal numbers leave none and give false.
  return borrow == 1;
}

// Combines all bytes instead of stopping at the first nonzero one, so the time does not depend on
// the value. An empty span counts as zero.
bool IsZero(std::span<const uint8_t> a) {
  uint8_t acc = 0;
  for (uint8_t v : a) acc |= v;
  return acc == 0;
}

// 1 <= v < n
bool InScalarRange(std::span<const uint8_t> v) {
  // The size test must come first, because LessThan reads 32 bytes whatever the span holds.
  return v.size() == 32 && !IsZero(v) && LessThan(v.data(), P256().nBytes.data());
}

// A secret scalar as a BIGNUM marked for constant-time use.
Bn SecretBn(std::span<const uint8_t> bytes) {
  Bn b(BN_secure_new());
  if (!b) OutOfMemory();
  // The flag is set before the bytes are loaded, and BN_bin2bn fills this same object, so the
  // scalar is never held without it.
  BN_set_flags(b.get(), BN_FLG_CONSTTIME);
  if (BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), b.get()) == nullptr) OutOfMemory();
  return b;
}

// The EC_POINT of an affine point already known to be on the curve.
Point ToECPoint(const P256Point& pt, BN_CTX* ctx) {
  const Curve& c = P256();
  Point q(EC_POINT_new(c.group));
  if (!q) OutOfMemory();
  Bn x = BnFromBytes(pt.x), y = BnFromBytes(pt.y);
  // OpenSSL checks the curve equation in this call, so a point off the curve ends as a null
  // result. JwkToPoint uses that as its curve test.
  if (EC_POINT_set_affine_coordinates(c.group, q.get(), x.get(), y.get(), ctx) != 1) {
    // The error queue belongs to the thread; an entry left here could later appear in
    // OpenSSLErrorText as the cause of some other failure.
    ERR_clear_error();
    return nullptr;
  }
  return q;
}

// Affine coordinates of a finite point.
bool FromECPoint(const EC_POINT* q, P256Point& out, BN_CTX* ctx) {
  const Curve& c = P256();
  // The point at infinity has no affine coordinates, so it is reported as a failure before they
  // are asked for.
  if (EC_POINT_is_at_infinity(c.group, q) == 1) return false;
  Bn x = NewBn(), y = NewBn();
  if (EC_POINT_get_affine_coordinates(c.group, q, x.get(), y.get(), ctx) != 1) {
    ERR_clear_error();
    return false;
  }
  return BN_bn2binpad(x.get(), out.x.data(), 32) == 32 && BN_bn2binpad(y.get(), out.y.data(), 32) == 32;
}

// d * G for 1 <= d < n.
bool MulBase(std::span<const uint8_t> d, P256Point& out) {
  const Curve& c = P256();
  BnCtx ctx = NewCtx();
  Bn k = SecretBn(d);
  Point r(EC_POINT_new(c.group));
  if (!r) OutOfMemory();
  // The scalar goes in the generator's place and the other point is null, so this computes k * G.
  if (EC_POINT_mul(c.group, r.get(), k.get(), nullptr, nullptr, ctx.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  return FromECPoint(r.get(), out, ctx.get());
}

// Layout is 0x04, then X in bytes 1 to 32 and Y in bytes 33 to 64. PubToJWK reads the same
// offsets.
std::array<uint8_t, 65> Uncompressed(const P256Point& pt) {
  std::array<uint8_t, 65> out{};
  out[0] = 0x04;
  std::copy(pt.x.begin(), pt.x.end(), out.begin() + 1);
  std::copy(pt.y.begin(), pt.y.end(), out.begin() + 33);
  return out;
}

// Reports the oldest queued error and drops the rest, so the queue is empty afterwards. With
// nothing queued, the text is just the given words.
std::string OpenSSLErrorText(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

}  // namespace

// OPENSSL_cleanse is used because a plain memset just before the object ends may be optimized
// away.
SigningKey::~SigningKey() { OPENSSL_cleanse(d.data(), d.size()); }
Keypair::~Keypair() { OPENSSL_cleanse(scalar.data(), scalar.size()); }

const Bytes32& P256HalfOrder() { return P256().halfBytes; }

Result<P256Point> JwkToPoint(std::string_view pub) {
  // There must be exactly one dot with text on both sides: "a.b" passes this test, while ".b",
  // "a." and "a.b.c" do not.
  size_t dot = pub.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == pub.size() ||
      pub.find('.', dot + 1) != std::string_view::npos) {
    return Fail(ErrPublicKeyFormat);
  }
  auto xb = QEL_TRY(base::Base64URLDecode(pub.substr(0, dot)));
  auto yb = QEL_TRY(base::Base64URLDecode(pub.substr(dot + 1)));
  if (xb.size() != 32 || yb.size() != 32) return Fail(ErrPublicKeyLength);
  const Curve& c = P256();
  // Coordinates must be field elements as written: X + p is not X.
  if (!LessThan(xb.data(), c.pBytes.data()) || !LessThan(yb.data(), c.pBytes.data()) || (IsZero(xb) && IsZero(yb))) {
    return Fail(ErrPointNotOnCurve);
  }
  P256Point pt;
  std::copy(xb.begin(), xb.end(), pt.x.begin());
  std::copy(yb.begin(), yb.end(), pt.y.begin());
  // Setting the coordinates checks the curve equation. P-256 has cofactor 1,
  // so every point on the curve lies in the group of order n.
  BnCtx ctx = NewCtx();
  if (!ToECPoint(pt, ctx.get())) return Fail(ErrPointNotOnCurve);
  return pt;
}

std::string PointToJWK(const P256Point& point) {
  return base::Base64URLEncode(point.x) + "." + base::Base64URLEncode(point.y);
}

// Checks only the length and the leading 0x04, not that the point is on the curve. Any other shape
// gives an empty string, which the caller has to test for.
std::string PubToJWK(std::span<const uint8_t> uncompressed) {
  if (uncompressed.size() != 65 || uncompressed[0] != 0x04) return {};
  return base::Base64URLEncode(uncompressed.subspan(1, 32)) + "." + base::Base64URLEncode(uncompressed.subspan(33, 32));
}

Result<SigningKey> ParseSigningPrivateKey(std::string_view priv) {
  auto raw = QEL_TRY(base::Base64URLDecode(base::TrimSpace(priv)));
  // Wipes the decoded key on every way out, the error returns included. It is declared after raw,
  // so it is destroyed first, while the buffer still exists.
  struct Wipe {
    std::vector<uint8_t>& v;
    ~Wipe() { OPENSSL_cleanse(v.data(), v.size()); }
  } wipe{raw};
  if (raw.size() != 32) return Fail(ErrPrivateKeyLength);
  if (!InScalarRange(raw)) return Fail(ErrPrivateKeyScalar);
  SigningKey key;
  std::copy(raw.begin(), raw.end(), key.d.begin());
  // The public half is computed from the scalar and not taken from the caller, so the two halves
  // of the key always match.
  if (!MulBase(key.d, key.pub)) return Fail(ErrDerivePublicKey);
  return key;
}

Result<Keypair> GenerateKeypair(const base::RandomSource& rnd) {
  // Rejection sampling keeps d uniform in [1, n); a draw is refused with
  // probability below 2^-32, so running out of attempts means a broken source.
  constexpr int kAttempts = 64;
  Keypair kp;
  for (int i = 0; i < kAttempts; ++i) {
    // Each attempt refills the whole scalar, overwriting a refused draw. On a failed return the
    // Keypair destructor wipes the last one.
    QEL_CHECK(rnd.Fill(kp.scalar));
    if (!InScalarRange(kp.scalar)) continue;
    P256Point pub;
    if (!MulBase(kp.scalar, pub)) return Fail(ErrDerivePublicKey);
    kp.point = Uncompressed(pub);
    return kp;
  }
  return Fail("failed to generate P-256 key: random source gave no valid scalar");
}

Result<Bytes32> EcdhSharedX(std::span<const uint8_t> scalar, const P256Point& peer) {
  if (scalar.size() != 32) return Fail(ErrPrivateKeyLength);
  const Curve& c = P256();
  BnCtx ctx = NewCtx();
  Bn k = SecretBn(scalar);
  // A 32-byte scalar is below 2n: one subtraction reduces it, so the
  // multiplication always sees 0 <= k < n and k == 0 means no point.
  if (BN_cmp(k.get(), c.n) >= 0 && BN_sub(k.get(), k.get(), c.n) != 1) OutOfMemory();
  // Both 0 and n arrive here as zero. Their product would be the point at infinity, which has no x
  // to share.
  if (BN_is_zero(k.get())) return Fail(ErrSharedSecret);
  Point q = ToECPoint(peer, ctx.get());
  if (!q) return Fail(ErrSharedSecret);
  Point r(EC_POINT_new(c.group));
  if (!r) OutOfMemory();
  // The generator's scalar is null, so this computes k * Q for the peer's point alone.
  if (EC_POINT_mul(c.group, r.get(), nullptr, q.get(), k.get(), ctx.get()) != 1) {
    ERR_clear_error();
    return Fail(ErrSharedSecret);
  }
  P256Point shared;
  if (!FromECPoint(r.get(), shared, ctx.get())) return Fail(ErrSharedSecret);
  // Only x is handed back, but y is just as secret, so it is wiped before the local point goes.
  OPENSSL_cleanse(shared.y.data(), shared.y.size());
  return shared.x;
}

// The key is the SHA-256 of the raw shared x, which is wiped once hashed. A failed exchange
// returns before any hashing.
Result<Bytes32> DeriveKeyMaterial(std::span<const uint8_t> scalar, const P256Point& peer) {
  Bytes32 x = QEL_TRY(EcdhSharedX(scalar, peer));
  Bytes32 key = base::Sha256(x);
  OPENSSL_cleanse(x.data(), x.size());
  return key;
}

bool VerifyDigest(const P256Point& pub, std::span<const uint8_t> digest, std::span<const uint8_t> r,
                  std::span<const uint8_t> s) {
  // r and s must lie in 1 to n - 1; a zero s would have no inverse below. An s above half the
  // order is accepted, since the low-s rule is not applied here.
  if (digest.size() != 32 || !InScalarRange(r) || !InScalarRange(s)) return false;
  const Curve& c = P256();
  BnCtx ctx = NewCtx();
  Point q = ToECPoint(pub, ctx.get());
  if (!q) return false;
  // The digest has as many bits as n, so it is taken whole (no truncation).
  Bn e = BnFromBytes(digest), rb = BnFromBytes(r), sb = BnFromBytes(s);
  Bn w = NewBn(), u1 = NewBn(), u2 = NewBn(), x = NewBn();
  // w is the inverse of s, u1 = e * w and u2 = r * w, all modulo n. The digest may be n or more as
  // a number; the modular product reduces it.
  if (BN_mod_inverse(w.get(), sb.get(), c.n, ctx.get()) == nullptr ||
      BN_mod_mul(u1.get(), e.get(), w.get(), c.n, ctx.get()) != 1 ||
      BN_mod_mul(u2.get(), rb.get(), w.get(), c.n, ctx.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  // R = u1*G + u2*Q; valid when R is finite and R.x mod n == r.
  Point rp(EC_POINT_new(c.group));
  if (!rp) OutOfMemory();
  if (EC_POINT_mul(c.group, rp.get(), u1.get(), q.get(), u2.get(), ctx.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  if (EC_POINT_is_at_infinity(c.group, rp.get()) == 1) return false;
  // R.x is reduced modulo p, which is larger than n on this curve, so it must be reduced again
  // before the comparison: an x of n + 3 matches r = 3.
  if (EC_POINT_get_affine_coordinates(c.group, rp.get(), x.get(), nullptr, ctx.get()) != 1 ||
      BN_nnmod(x.get(), x.get(), c.n, ctx.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  return BN_cmp(x.get(), rb.get()) == 0;
}

// Imports the raw key into an EVP_PKEY, signs, and turns the DER signature into r followed by s.
// The s is returned as OpenSSL chose it and may be above half the order; ScalarAboveHalfOrder and
// NegateScalar exist for that case.
Result<std::array<uint8_t, 64>> SignDigest(const SigningKey& key, std::span<const uint8_t> digest) {
  Bn d = SecretBn(key.d);
  auto pub = Uncompressed(key.pub);
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld) OutOfMemory();
  // The builder keeps references to what is pushed, so d and pub must stay alive until
  // OSSL_PARAM_BLD_to_param has copied them.
  if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()) != 1) {
    OutOfMemory();
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) OutOfMemory();

  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> kctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw_pkey = nullptr;
  if (!kctx || EVP_PKEY_fromdata_init(kctx.get()) != 1 ||
      EVP_PKEY_fromdata(kctx.get(), &raw_pkey, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return Fail(OpenSSLErrorText("ecdsa: key import failed"));
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(raw_pkey);

  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> sctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  unsigned char der[80];  // a DER P-256 signature is at most 72 bytes
  size_t der_len = sizeof der;
  // No hash is set on the context, so the input is signed as a finished digest. der_len goes in as
  // the buffer size and comes out as the signature's length.
  if (!sctx || EVP_PKEY_sign_init(sctx.get()) != 1 ||
      EVP_PKEY_sign(sctx.get(), der, &der_len, digest.data(), digest.size()) != 1) {
    return Fail(OpenSSLErrorText("ecdsa: signing failed"));
  }
  // The decoder advances the pointer it is given, so it gets p and not the array itself.
  const unsigned char* p = der;
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
  if (!sig) return Fail(OpenSSLErrorText("ecdsa: signing failed"));
  // r and s still belong to sig and must be copied out before it is destroyed.
  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  std::array<uint8_t, 64> out{};
  // DER drops leading zeros, so each number is padded back to 32 bytes: r fills bytes 0 to 31 and
  // s bytes 32 to 63.
  if (BN_bn2binpad(r, out.data(), 32) != 32 || BN_bn2binpad(s, out.data() + 32, 32) != 32) {
    return Fail("ecdsa: signing failed: signature out of range");
  }
  return out;
}

// n - s, for the low-s rule.
Bytes32 NegateScalar(std::span<const uint8_t> s) {
  const Bytes32& n = P256().nBytes;
  Bytes32 out{};
  unsigned borrow = 0;
  for (int i = 31; i >= 0; --i) {
    // Plain subtraction with borrow: 0x51 - 0x60 keeps the low byte 0xF1 and borrows 1 from the
    // next byte. s must be 32 bytes and in 1 to n - 1; zero would give n itself, which is out of
    // range.
    unsigned diff = unsigned(n[i]) - unsigned(s[i]) - borrow;
    out[i] = static_cast<uint8_t>(diff);
    borrow = (diff >> 8) & 1;
  }
  return out;
}

// The comparison is strict, so s equal to half stays as it is. With n = 11 and half 5, an s of 6
// is above and negates to 5.
bool ScalarAboveHalfOrder(std::span<const uint8_t> s) { return LessThan(P256().halfBytes.data(), s.data()); }

}  // namespace qel::unsea::internal
