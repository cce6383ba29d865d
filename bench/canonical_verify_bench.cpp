// Canonical JSON and signature verification: the cost every relay pays per
// received advertisement, envelope and receipt.

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "qel/base/json/json.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"

namespace {

// Shaped like a relay advertisement without its signature.
struct BenchEndpoint {
  std::string url;
  std::string transport;
  int64_t priority = 0;
};
QEL_JSON(BenchEndpoint, url, transport, priority)

struct BenchCapabilities {
  bool clientMailbox = false;
  bool discoveryProvider = false;
  std::string catalogMode;
  bool meshRouting = false;
  bool meshForwarding = false;
  bool profileProvider = false;
  bool groupHome = false;
  bool groupInbox = false;
  std::vector<std::string> protocols;
};
QEL_JSON(BenchCapabilities, clientMailbox, discoveryProvider, catalogMode, meshRouting, meshForwarding, profileProvider,
         groupHome, groupInbox, protocols)

struct BenchAdvertisement {
  int64_t version = 1;
  std::string scope;
  std::string nodeId;
  std::string serverPub;
  std::vector<BenchEndpoint> endpoints;
  BenchCapabilities capabilities;
  int64_t seq = 0;
  int64_t issuedAt = 0;
  int64_t expiresAt = 0;
};
QEL_JSON(BenchAdvertisement, version, scope, nodeId, serverPub, endpoints, capabilities, seq, issuedAt, expiresAt)

constexpr const char* kDomain = "qel:mesh:relay-advertisement:v1";

// The signature covers ad as it stood when signed, under kDomain, so a later change to any field
// of ad would make BMVerifySignature fail.
struct Fixture {
  qel::unsea::SigningIdentity id;
  BenchAdvertisement ad;
  std::string signature;

  Fixture() {
    // The pair is random, so node ID, public key and signature differ between runs; the other
    // field values are fixed.
    auto pair = qel::unsea::GenerateRandomPair();
    if (!pair) std::abort();
    auto created = qel::unsea::SigningIdentity::Create(pair->pub, pair->priv);
    if (!created) std::abort();
    id = *created;
    ad.scope = "public";
    ad.nodeId = id.NodeID();
    ad.serverPub = id.ServerPub();
    ad.endpoints = {{"https://relay-a.example.net:8443", "https", 100},
                    {"https://203.0.113.17:8443", "https", 50},
                    {"http://[2001:db8::17]:8080", "http", 10}};
    // Filled by position, in the order BenchCapabilities declares its fields: "full" lands in
    // catalogMode, the third. Adding or moving a field there means changing this list too.
    ad.capabilities = {true, true, "full", true, true, true, true, true, {"qel-mesh/1"}};
    ad.seq = 1734180000123;
    ad.issuedAt = 1734180000123;
    // 24 hours after issuedAt: 1734266400123 - 1734180000123 = 86,400,000 ms. No benchmark here
    // compares either with a clock.
    ad.expiresAt = 1734266400123;
    auto sig = id.Sign(kDomain, ad);
    if (!sig) std::abort();
    signature = *sig;
  }
};

const Fixture& Shared() {
  // Built on the first call and kept for the life of the process. Each benchmark calls Shared()
  // before its loop, so key generation and the first signature stay out of the measured time.
  static const Fixture f;
  return f;
}

void BMCanonicalizeAdvertisement(benchmark::State& state) {
  const auto& f = Shared();
  size_t bytes = 0;
  for (auto _ : state) {
    auto c = qel::unsea::Canonicalize(f.ad);
    if (!c) state.SkipWithError("canonicalize failed");
    bytes = c->size();
    benchmark::DoNotOptimize(c);
  }
  // The advertisement never changes, so the size from the last iteration holds for all of them.
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BMCanonicalizeAdvertisement);

void BMEncodeAdvertisement(benchmark::State& state) {
  const auto& f = Shared();
  for (auto _ : state) {
    // Takes the same object as BMCanonicalizeAdvertisement, so the two times can be compared
    // directly.
    auto e = qel::base::EncodeJSON(f.ad);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BMEncodeAdvertisement);

void BMVerifySignature(benchmark::State& state) {
  const auto& f = Shared();
  for (auto _ : state) {
    bool ok = qel::unsea::VerifySignature(kDomain, f.ad, f.signature, f.id.ServerPub());
    if (!ok) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BMVerifySignature);

void BMSign(benchmark::State& state) {
  const auto& f = Shared();
  for (auto _ : state) {
    auto sig = f.id.Sign(kDomain, f.ad);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BMSign);

}  // namespace

BENCHMARK_MAIN();
