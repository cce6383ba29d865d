#include "qel/base/crypto/hpke.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <new>
#include <string_view>

namespace qel::base {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Wipes a buffer holding key material when the scope ends, on every path.
template <class Buffer>
struct WipeOnExit {
  Buffer& buffer;
  ~WipeOnExit() { OPENSSL_cleanse(buffer.data(), buffer.size()); }
};

using Bytes32 = std::array<uint8_t, kX25519KeySize>;

// suite_id of the KEM ("KEM" || kem_id) and of the whole suite
// ("HPKE" || kem_id || kdf_id || aead_id): 0x0020, 0x0001, 0x0001.
constexpr uint8_t kKemSuiteID[] = {'K', 'E', 'M', 0x00, 0x20};
constexpr uint8_t kHpkeSuiteID[] = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x01};
constexpr std::string_view kVersionLabel = "HPKE-v1";

void Append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Extract(salt, "HPKE-v1" || suite_id || label || ikm)
Sha256Digest LabeledExtract(std::span<const uint8_t> suiteID, std::span<const uint8_t> salt, std::string_view label,
                            std::span<const uint8_t> ikm) {
  std::vector<uint8_t> labeled;
  WipeOnExit<std::vector<uint8_t>> wipe{labeled};
  labeled.reserve(kVersionLabel.size() + suiteID.size() + label.size() + ikm.size());
  Append(labeled, AsBytes(kVersionLabel));
  Append(labeled, suiteID);
  Append(labeled, AsBytes(label));
  Append(labeled, ikm);
  return HkdfSha256Extract(salt, labeled);
}

// Expand(prk, I2OSP(L, 2) || "HPKE-v1" || suite_id || label || info, L) into out.
Status LabeledExpand(std::span<const uint8_t> suiteID, std::span<const uint8_t> prk, std::string_view label,
                     std::span<const uint8_t> info, std::span<uint8_t> out) {
  std::vector<uint8_t> labeled;
  labeled.reserve(2 + kVersionLabel.size() + suiteID.size() + label.size() + info.size());
  labeled.push_back(static_cast<uint8_t>(out.size() >> 8));
  labeled.push_back(static_cast<uint8_t>(out.size()));
  Append(labeled, AsBytes(kVersionLabel));
  Append(labeled, suiteID);
  Append(labeled, AsBytes(label));
  Append(labeled, info);
  auto okm = QEL_TRY(HkdfSha256Expand(prk, labeled, out.size()));
  std::copy(okm.begin(), okm.end(), out.begin());
  OPENSSL_cleanse(okm.data(), okm.size());
  return Ok();
}

}  // namespace

// The OpenSSL side of X25519PrivateKey, kept out of the header.
struct X25519Access {
  static Result<X25519PrivateKey> Import(std::span<const uint8_t> bytes) {
    if (bytes.size() != kX25519KeySize) return Fail(ErrInvalidX25519PrivateKey);
    Pkey pkey(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, bytes.data(), bytes.size()));
    if (!pkey) throw std::bad_alloc();  // every 32 bytes are a key
    X25519PrivateKey key;
    std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
    size_t len = key.public_.size();
    if (EVP_PKEY_get_raw_public_key(pkey.get(), key.public_.data(), &len) != 1 || len != key.public_.size()) {
      throw std::bad_alloc();
    }
    key.pkey_ = std::shared_ptr<EVP_PKEY>(pkey.release(), PkeyFree{});
    return key;
  }

  // DH(sk, pk) of RFC 9180: the raw X25519 output, refused when it is all
  // zero (a peer of small order), as the RFC requires for this KEM.
  static Result<Bytes32> DiffieHellman(const X25519PrivateKey& key, std::span<const uint8_t> peer) {
    if (peer.size() != kX25519KeySize) return Fail(ErrInvalidX25519PublicKey);
    Pkey pub(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peer.data(), peer.size()));
    if (!pub) throw std::bad_alloc();
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey_.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), pub.get(), 0) != 1) {
      throw std::bad_alloc();
    }
    Bytes32 out{};
    size_t len = out.size();
    // OpenSSL itself fails the derivation when the result is all zero.
    if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
      ERR_clear_error();
      OPENSSL_cleanse(out.data(), out.size());
      return Fail(ErrInvalidX25519PublicKey);
    }
    uint8_t any = 0;
    for (uint8_t b : out) any |= b;
    if (any == 0) return Fail(ErrInvalidX25519PublicKey);
    return out;
  }
};

X25519PrivateKey::~X25519PrivateKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Result<X25519PrivateKey> X25519PrivateKey::FromBytes(std::span<const uint8_t> bytes) {
  return X25519Access::Import(bytes);
}

Result<X25519PrivateKey> X25519PrivateKey::Generate(const RandomSource& random) {
  Bytes32 ikm{};
  WipeOnExit<Bytes32> wipe{ikm};
  QEL_CHECK(random.Fill(ikm));
  return hpke_internal::DeriveKeyPair(ikm);
}

Result<X25519PublicKey> ParseX25519PublicKey(std::span<const uint8_t> bytes) {
  if (bytes.size() != kX25519KeySize) return Fail(ErrInvalidX25519PublicKey);
  // A clamped scalar is 8 * m with m below both prime subgroup orders (of the
  // curve and of its twist), so its product with a point is the identity
  // (all-zero output) exactly when the point has small order. The scalar is
  // public; it only probes the point.
  static const X25519PrivateKey probe = [] {
    Bytes32 scalar{};
    scalar.fill(0x5a);
    auto key = X25519PrivateKey::FromBytes(scalar);
    if (!key) throw std::bad_alloc();
    return *std::move(key);
  }();
  auto dh = QEL_TRY(X25519Access::DiffieHellman(probe, bytes));
  OPENSSL_cleanse(dh.data(), dh.size());
  X25519PublicKey out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

namespace hpke_internal {
namespace {

// ExtractAndExpand of the DHKEM.
Result<SharedSecret> ExtractAndExpand(std::span<const uint8_t> dh, std::span<const uint8_t> kemContext) {
  Sha256Digest prk = LabeledExtract(kKemSuiteID, {}, "eae_prk", dh);
  WipeOnExit<Sha256Digest> wipe{prk};
  SharedSecret secret;
  QEL_CHECK(LabeledExpand(kKemSuiteID, prk, "shared_secret", kemContext, secret.bytes));
  return secret;
}

// kem_context = enc || pkRm
std::array<uint8_t, 2 * kX25519KeySize> KemContext(std::span<const uint8_t> enc, std::span<const uint8_t> pkR) {
  std::array<uint8_t, 2 * kX25519KeySize> out{};
  std::copy(enc.begin(), enc.end(), out.begin());
  std::copy(pkR.begin(), pkR.end(), out.begin() + kX25519KeySize);
  return out;
}

}  // namespace

SharedSecret::~SharedSecret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

KeySchedule::~KeySchedule() {
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(baseNonce.data(), baseNonce.size());
}

Result<X25519PrivateKey> DeriveKeyPair(std::span<const uint8_t> ikm) {
  Sha256Digest prk = LabeledExtract(kKemSuiteID, {}, "dkp_prk", ikm);
  WipeOnExit<Sha256Digest> wipePrk{prk};
  Bytes32 sk{};
  WipeOnExit<Bytes32> wipeSk{sk};
  QEL_CHECK(LabeledExpand(kKemSuiteID, prk, "sk", {}, sk));
  return X25519PrivateKey::FromBytes(sk);
}

Result<Encapsulation> Encap(std::span<const uint8_t> recipient, const X25519PrivateKey& ephemeral) {
  Bytes32 dh = QEL_TRY(X25519Access::DiffieHellman(ephemeral, recipient));
  WipeOnExit<Bytes32> wipe{dh};
  Encapsulation out;
  out.enc = ephemeral.PublicKey();
  out.secret = QEL_TRY(ExtractAndExpand(dh, KemContext(out.enc, recipient)));
  return out;
}

Result<SharedSecret> Decap(std::span<const uint8_t> enc, const X25519PrivateKey& recipient) {
  Bytes32 dh = QEL_TRY(X25519Access::DiffieHellman(recipient, enc));
  WipeOnExit<Bytes32> wipe{dh};
  return ExtractAndExpand(dh, KemContext(enc, recipient.PublicKey()));
}

Result<KeySchedule> KeyScheduleBase(std::span<const uint8_t> sharedSecret, std::span<const uint8_t> info) {
  // key_schedule_context = mode || psk_id_hash || info_hash, mode_base = 0
  // with an empty psk and psk_id.
  std::array<uint8_t, 1 + 2 * kSha256Size> context{};
  Sha256Digest pskIDHash = LabeledExtract(kHpkeSuiteID, {}, "psk_id_hash", {});
  Sha256Digest infoHash = LabeledExtract(kHpkeSuiteID, {}, "info_hash", info);
  std::copy(pskIDHash.begin(), pskIDHash.end(), context.begin() + 1);
  std::copy(infoHash.begin(), infoHash.end(), context.begin() + 1 + kSha256Size);

  Sha256Digest secret = LabeledExtract(kHpkeSuiteID, sharedSecret, "secret", {});
  WipeOnExit<Sha256Digest> wipe{secret};
  KeySchedule out;
  QEL_CHECK(LabeledExpand(kHpkeSuiteID, secret, "key", context, out.key));
  QEL_CHECK(LabeledExpand(kHpkeSuiteID, secret, "base_nonce", context, out.baseNonce));
  return out;
}

}  // namespace hpke_internal

Result<HpkeSealed> HpkeSeal(std::span<const uint8_t> recipient, std::span<const uint8_t> info,
                            std::span<const uint8_t> aad, std::span<const uint8_t> plaintext,
                            const RandomSource& random) {
  if (recipient.size() != kX25519KeySize) return Fail(ErrInvalidX25519PublicKey);
  X25519PrivateKey ephemeral = QEL_TRY(X25519PrivateKey::Generate(random), "generate HPKE ephemeral key");
  auto encap = QEL_TRY(hpke_internal::Encap(recipient, ephemeral));
  auto schedule = QEL_TRY(hpke_internal::KeyScheduleBase(encap.secret.bytes, info));
  // The first message of the context: sequence number 0, so the nonce is
  // the base nonce itself.
  HpkeSealed out;
  out.enc = encap.enc;
  out.ciphertext = QEL_TRY(AesGcmSeal(schedule.key, schedule.baseNonce, plaintext, aad));
  return out;
}

Result<std::vector<uint8_t>> HpkeOpen(const X25519PrivateKey& recipient, std::span<const uint8_t> enc,
                                      std::span<const uint8_t> info, std::span<const uint8_t> aad,
                                      std::span<const uint8_t> ciphertext) {
  auto secret = QEL_TRY(hpke_internal::Decap(enc, recipient));
  auto schedule = QEL_TRY(hpke_internal::KeyScheduleBase(secret.bytes, info));
  return AesGcmOpen(schedule.key, schedule.baseNonce, ciphertext, aad);
}

}  // namespace qel::base
