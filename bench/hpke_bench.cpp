// HPKE seal and open of a Group delivery batch against plain AES-128-GCM of
// the same bytes: the difference is the key agreement and key schedule that
// each sealed batch pays on top of the bulk cipher.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "qel/base/crypto/crypto.hpp"
#include "qel/base/crypto/hpke.hpp"
#include "qel/base/random.hpp"

namespace {

using qel::base::AsBytes;

// HPKE mixes this into the key schedule, so sealing and opening must pass identical bytes or the
// derived keys differ.
constexpr std::string_view kInfo = "qel:group:delivery-sealed:v1";
// Authenticated but not encrypted; the plain AES-GCM baseline passes it too, so both sides
// authenticate the same extra bytes.
constexpr std::string_view kAAD =
    R"({"batchId":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","createdAt":1700000000000,)"
    R"("expiresAt":1700000600000,"suite":"HPKE_X25519_HKDF_SHA256_AES128GCM",)"
    R"("targetInboxNodeId":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
    R"("transportKeyId":"AAECAwQFBgcICQoLDA0ODw","version":1})";

// Fills the buffer with a repeating alphabet, so index 27 holds 'b'; the contents are the same on
// each run.
std::vector<uint8_t> Batch(size_t size) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>('a' + i % 26);
  return out;
}

// Aborts on failure because the key is made before any timed loop starts.
qel::base::X25519PrivateKey RecipientKey() {
  auto key = qel::base::X25519PrivateKey::Generate(*qel::base::DefaultRandom());
  if (!key) std::abort();
  return *key;
}

void BMHpkeSeal(benchmark::State& state) {
  auto recipient = RecipientKey();
  auto batch = Batch(static_cast<size_t>(state.range(0)));
  auto random = qel::base::DefaultRandom();
  for (auto _ : state) {
    auto sealed = qel::base::HpkeSeal(recipient.PublicKey(), AsBytes(kInfo), AsBytes(kAAD), batch, *random);
    if (!sealed) state.SkipWithError(sealed.error().Text().c_str());
    benchmark::DoNotOptimize(sealed);
  }
  // Counts plaintext only: 1000 iterations at 65536 bytes report 65,536,000, leaving out the AAD,
  // encapsulated key and tag.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// 65536 and 1048576 bytes: the larger batch spreads the per-seal key agreement over 16 times as
// many bytes.
BENCHMARK(BMHpkeSeal)->Arg(64 << 10)->Arg(1 << 20);

void BMHpkeOpen(benchmark::State& state) {
  auto recipient = RecipientKey();
  auto batch = Batch(static_cast<size_t>(state.range(0)));
  // Sealed once outside the loop, so the timing covers opening alone.
  auto sealed =
      qel::base::HpkeSeal(recipient.PublicKey(), AsBytes(kInfo), AsBytes(kAAD), batch, *qel::base::DefaultRandom());
  // The loop dereferences this result, so a failed seal must stop here.
  if (!sealed) std::abort();
  for (auto _ : state) {
    auto opened = qel::base::HpkeOpen(recipient, sealed->enc, AsBytes(kInfo), AsBytes(kAAD), sealed->ciphertext);
    if (!opened) state.SkipWithError(opened.error().Text().c_str());
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BMHpkeOpen)->Arg(64 << 10)->Arg(1 << 20);

// Baseline: the bulk cipher alone, with a fixed key and nonce.
void BMAes128GcmSeal(benchmark::State& state) {
  auto batch = Batch(static_cast<size_t>(state.range(0)));
  // Sixteen bytes select AES-128, matching the HPKE suite's cipher.
  std::vector<uint8_t> key(16, 7);
  std::vector<uint8_t> nonce(qel::base::kGcmNonceSize, 3);
  for (auto _ : state) {
    // Here the plaintext comes before the AAD, the reverse of HpkeSeal.
    auto sealed = qel::base::AesGcmSeal(key, nonce, batch, AsBytes(kAAD));
    if (!sealed) state.SkipWithError(sealed.error().Text().c_str());
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// Keep these sizes equal to the HPKE ones, or the rates stop being comparable.
BENCHMARK(BMAes128GcmSeal)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
