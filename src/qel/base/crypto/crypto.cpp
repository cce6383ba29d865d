/*
 * Hashes, authenticates, derives keys and encrypts through OpenSSL's EVP layer, on algorithm
 * objects fetched on first use and shared by later calls. HKDF is built on the HMAC helpers:
 * extract is one HMAC, expand chains several from a single keyed context. Sealing and opening
 * share one cipher setup and one update loop and differ in how they treat the tag. Bad key sizes,
 * nonces and tags come back as error results, while failures in digest and MAC calls throw
 * std::bad_alloc. Contexts are created per call, except in the incremental hasher, which owns one
 * for its lifetime.
 */
#include "qel/base/crypto/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "qel/base/base64.hpp"

namespace qel::base {
namespace {

// Algorithms are fetched once per process: an implicit fetch on every call
// costs a locked lookup in the provider store. Fetched objects are immutable
// and may be shared between threads.
[[noreturn]] void MissingAlgorithm(const char* name) {
  std::fprintf(stderr, "QelServer OpenSSL has no %s implementation\n", name);
  std::abort();
}

const EVP_MD* Sha256MD() {
  // Initialisation of a function-local static runs once even when threads race here. The object is
  // never freed, so the pointer stays valid until the process exits.
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    if (m == nullptr) MissingAlgorithm("SHA-256");
    return m;
  }();
  return md;
}

EVP_MAC* HmacMAC() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (m == nullptr) MissingAlgorithm("HMAC");
    return m;
  }();
  return mac;
}

// The first call fetches both ciphers whatever key_size is, so a provider lacking either one
// aborts at once. Other sizes, such as 24, give null, which NewGcm turns into an error.
const EVP_CIPHER* GcmCipher(size_t key_size) {
  static EVP_CIPHER* aes128 = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    if (c == nullptr) MissingAlgorithm("AES-128-GCM");
    return c;
  }();
  static EVP_CIPHER* aes256 = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (c == nullptr) MissingAlgorithm("AES-256-GCM");
    return c;
  }();
  if (key_size == 16) return aes128;
  if (key_size == 32) return aes256;
  return nullptr;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// OpenSSL reads a null key as "keep the previous key", so an empty key
// still needs a real pointer.
const uint8_t kEmpty[1] = {0};
const uint8_t* NonNull(std::span<const uint8_t> s) { return s.empty() ? kEmpty : s.data(); }

// Digest and MAC functions return plain values with no room for an error, so failure leaves them
// as an exception.
[[noreturn]] void OpenSSLFailure(const char* what) {
  // Only allocation failure makes these calls fail with valid arguments.
  (void)what;
  throw std::bad_alloc();
}

// An HMAC-SHA-256 context keyed with key.
MacCtx NewHmac(std::span<const uint8_t> key) {
  MacCtx ctx(EVP_MAC_CTX_new(HmacMAC()));
  if (!ctx) OpenSSLFailure("EVP_MAC_CTX_new");
  char digest[] = "SHA2-256";
  // Length 0 makes OpenSSL measure the string itself. HMAC has no default digest, so it must be
  // named before or during init.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx.get(), NonNull(key), key.size(), params) != 1) OpenSSLFailure("EVP_MAC_init");
  return ctx;
}

void MacUpdate(EVP_MAC_CTX* ctx, std::span<const uint8_t> data) {
  // An empty span may carry a null pointer; adding no bytes leaves the MAC unchanged anyway.
  if (data.empty()) return;
  if (EVP_MAC_update(ctx, data.data(), data.size()) != 1) OpenSSLFailure("EVP_MAC_update");
}

Sha256Digest MacFinal(EVP_MAC_CTX* ctx) {
  Sha256Digest out{};
  size_t n = 0;
  if (EVP_MAC_final(ctx, out.data(), &n, out.size()) != 1 || n != out.size()) OpenSSLFailure("EVP_MAC_final");
  return out;
}

// EVP takes int lengths; feed larger buffers in chunks.
constexpr size_t kMaxChunk = size_t{1} << 30;

// A null out feeds the input as additional authenticated data. Otherwise out must have room for
// in.size() bytes, since GCM produces one output byte per input byte. Empty input makes no EVP
// call.
Status CipherUpdate(EVP_CIPHER_CTX* ctx, uint8_t* out, std::span<const uint8_t> in, bool encrypt) {
  while (!in.empty()) {
    // A buffer of 2^31 + 5 bytes goes in as 2^30, 2^30 and 5, each of which fits an int.
    size_t n = std::min(in.size(), kMaxChunk);
    int outl = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &outl, in.data(), static_cast<int>(n))
                     : EVP_DecryptUpdate(ctx, out, &outl, in.data(), static_cast<int>(n));
    if (ok != 1) return Fail("crypto/aes: cipher update failed");
    if (out != nullptr) out += outl;
    in = in.subspan(n);
  }
  return Ok();
}

Result<CipherCtx> NewGcm(std::span<const uint8_t> key, std::span<const uint8_t> nonce, bool encrypt) {
  const EVP_CIPHER* cipher = GcmCipher(key.size());
  if (cipher == nullptr) return Failf("crypto/aes: invalid key size {}", key.size());
  // Init receives only a pointer to the nonce and reads GCM's default 12 bytes, so a shorter span
  // would be read past its end.
  if (nonce.size() != kGcmNonceSize) return Fail("cipher: incorrect nonce length given to GCM");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) OpenSSLFailure("EVP_CIPHER_CTX_new");
  int ok = encrypt ? EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr)
                   : EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr);
  if (ok != 1) return Fail("crypto/aes: cipher setup failed");
  return ctx;
}

}  // namespace

Sha256Digest Sha256(std::span<const uint8_t> data) {
  Sha256Digest out{};
  unsigned int n = 0;
  if (EVP_Digest(NonNull(data), data.size(), out.data(), &n, Sha256MD(), nullptr) != 1) OpenSSLFailure("EVP_Digest");
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex2(ctx_, Sha256MD(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is released here;
    // freeing null does nothing.
    EVP_MD_CTX_free(ctx_);
    OpenSSLFailure("EVP_DigestInit_ex2");
  }
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(ctx_); }

// The source is left with a null context, which it can still destroy or replace by assignment.
Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept {
  // Without this test, a self-move would free the context and then keep the dangling pointer.
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

Sha256Hasher& Sha256Hasher::Update(std::span<const uint8_t> data) {
  if (!data.empty() && EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) OpenSSLFailure("EVP_DigestUpdate");
  return *this;
}

Sha256Digest Sha256Hasher::Finish() {
  Sha256Digest out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &n) != 1) OpenSSLFailure("EVP_DigestFinal_ex");
  // A finalised context accepts no more data until it is initialised again, so this lets the next
  // Update begin a new message.
  if (EVP_DigestInit_ex2(ctx_, Sha256MD(), nullptr) != 1) OpenSSLFailure("EVP_DigestInit_ex2");
  return out;
}

Sha256Digest HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  MacCtx ctx = NewHmac(key);
  MacUpdate(ctx.get(), data);
  return MacFinal(ctx.get());
}

Sha256Digest HkdfSha256Extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  // HMAC pads its key with zeros, so an empty salt is the RFC's 32 zero bytes.
  return HmacSha256(salt, ikm);
}

Result<std::vector<uint8_t>> HkdfSha256Expand(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                                              size_t length) {
  // The block counter is a single byte starting at 1, so at most 255 blocks of 32 bytes exist:
  // 8160 bytes pass, 8161 fail.
  if (length > 255 * kSha256Size) return Fail("hkdf: requested output length too large");
  std::vector<uint8_t> out;
  // With the full length reserved, the inserts never reallocate and so leave no stale copies of
  // derived bytes on the heap.
  out.reserve(length);
  MacCtx keyed = NewHmac(prk);
  Sha256Digest block{};
  for (uint8_t counter = 1; out.size() < length; ++counter) {
    // T(i) = HMAC(PRK, T(i-1) | info | i); the keyed context is copied per block.
    MacCtx ctx(EVP_MAC_CTX_dup(keyed.get()));
    if (!ctx) OpenSSLFailure("EVP_MAC_CTX_dup");
    // T(0) is empty, so the first block has no predecessor to mix in.
    if (counter > 1) MacUpdate(ctx.get(), block);
    MacUpdate(ctx.get(), info);
    MacUpdate(ctx.get(), std::span<const uint8_t>(&counter, 1));
    block = MacFinal(ctx.get());
    // For length 42, the first pass takes 32 bytes and the second takes the remaining 10, which
    // ends the loop.
    size_t take = std::min(block.size(), length - out.size());
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
  }
  // Only the working block is wiped; the returned bytes are the caller's to erase.
  OPENSSL_cleanse(block.data(), block.size());
  return out;
}

// The same key and nonce must never seal two different messages, because GCM then loses both
// secrecy and authenticity. Nothing here detects such reuse.
Result<std::vector<uint8_t>> AesGcmSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                        std::span<const uint8_t> plaintext, std::span<const uint8_t> aad) {
  CipherCtx ctx = QEL_TRY(NewGcm(key, nonce, true));
  // GCM needs all additional data before the first byte of plaintext.
  QEL_CHECK(CipherUpdate(ctx.get(), nullptr, aad, true));
  std::vector<uint8_t> out(plaintext.size() + kGcmTagSize);
  QEL_CHECK(CipherUpdate(ctx.get(), out.data(), plaintext, true));
  // GCM writes nothing at the end; the buffer only satisfies the interface.
  uint8_t tail[16];
  int outl = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), tail, &outl) != 1) {
    return Fail("crypto/aes: cipher final failed");
  }
  // The tag exists only after the final call. It goes right behind the ciphertext, so 5 bytes of
  // plaintext give 21 bytes with the tag at offset 5.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          out.data() + plaintext.size()) != 1) {
    return Fail("crypto/aes: cipher tag failed");
  }
  return out;
}

Result<std::vector<uint8_t>> AesGcmOpen(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                        std::span<const uint8_t> sealed, std::span<const uint8_t> aad) {
  CipherCtx ctx = QEL_TRY(NewGcm(key, nonce, false));
  // Anything under 16 bytes cannot hold a tag. Checking first also keeps the subtraction below
  // from wrapping around.
  if (sealed.size() < kGcmTagSize) return Fail(ErrAuthenticationFailed);
  auto body = sealed.first(sealed.size() - kGcmTagSize);
  auto tag = sealed.last(kGcmTagSize);
  QEL_CHECK(CipherUpdate(ctx.get(), nullptr, aad, false));
  std::vector<uint8_t> out(body.size());
  QEL_CHECK(CipherUpdate(ctx.get(), out.data(), body, false));
  // The expected tag must be set before the final call, which does the comparison. The control
  // takes a non-const pointer but only reads from it here.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                          const_cast<uint8_t*>(tag.data())) != 1) {
    return Fail("crypto/aes: cipher tag failed");
  }
  uint8_t tail[16];
  int outl = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), tail, &outl) != 1) {
    // Unauthenticated plaintext never leaves this function.
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(ErrAuthenticationFailed);
  }
  return out;
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Unequal lengths return early, so timing reveals the length but not where the contents differ.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qel::base
