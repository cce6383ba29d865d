#pragma once

// Shared components of the fuzz targets: splitting one input into several
// fields, a fixed relay identity, a fixed clock reading and a resolver that
// never touches the network. Targets must be deterministic, so nothing here
// reads the clock or the system's randomness.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/context.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/mesh/dht/dht_record.hpp"
#include "qel/mesh/dht/user_relay_route.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/mesh/profile_document.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::fuzz {

// 2023-11-14T22:13:20Z: every target judges freshness at this instant, so
// seed records made for it stay valid.
inline constexpr int64_t kNowMs = 1'700'000'000'000;

inline mesh::MeshTime Now() { return mesh::FromUnixMilli(kNowMs); }

inline std::string_view AsText(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// A finding that is not a sanitizer report: a broken invariant. Aborts so
// that the fuzzer keeps the input.
[[noreturn]] void Violation(std::string_view what, std::string_view detail = {});

#define QEL_FUZZ_ASSERT(cond, detail)                   \
  do {                                                  \
    if (!(cond)) ::qel::fuzz::Violation(#cond, detail); \
  } while (0)

// With QEL_FUZZ_VERBOSE set, prints how a step ended, for triage and for
// checking that seeds reach as deep as meant. Returns the outcome.
bool Verbose();
template <class R>
bool Note(std::string_view step, const R& outcome) {
  if (Verbose()) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(step.size()), step.data(),
                 outcome ? "ok" : outcome.error().Text().c_str());
  }
  return outcome.has_value();
}

// The strict decoder of mesh records, as a yes or no.
template <class T>
bool DecodeStrict(std::string_view body, T& out) {
  return unsea::DecodeStrictJSON(body, out).has_value();
}

// Reads an input as a selector byte followed by fields separated by
// kFieldSeparator; missing fields read as empty.
inline constexpr char kFieldSeparator = '\n';

class Fields {
 public:
  explicit Fields(std::string_view text, bool with_selector = false);
  uint8_t selector() const { return selector_; }
  // The n-th field, empty past the end.
  std::string_view at(size_t n) const;
  // Everything after the first n fields (separators kept).
  std::string_view rest(size_t n) const;

 private:
  uint8_t selector_ = 0;
  std::string_view body_;
  std::vector<std::string_view> parts_;
};

// Fixed key pairs of the targets: throwaway test keys derived from
// constants, not secrets. Key 0 signs what clients and initiating relays
// sign; key 1 is the answering relay of the peer handshake.
struct FixtureKeys {
  std::string priv;
  std::string pub;
  unsea::SigningIdentity identity;
};
const FixtureKeys& FixtureKey(int n);

// The fixture key whose public key is `pub`, or null.
const FixtureKeys* FixtureKeyOf(std::string_view pub);

// Replaces `signature` with a fresh one over `value` in `domain` when a
// fixture key is `signerPub`; anything else is left as it is.
template <class T>
void ResignAs(std::string& signature, std::string_view signerPub, std::string_view domain, const T& value) {
  const FixtureKeys* key = FixtureKeyOf(signerPub);
  if (key == nullptr) return;
  if (auto sig = key->identity.Sign(domain, value)) signature = *sig;
}

inline const std::string& FixturePrivateKey() { return FixtureKey(0).priv; }
inline const std::string& FixturePublicKey() { return FixtureKey(0).pub; }
inline const unsea::SigningIdentity& FixtureIdentity() { return FixtureKey(0).identity; }

// Sign again with fixture key 0 a record that names that key as its signer,
// so mutated records get past the signature to the rules behind it. An
// envelope also gets its id recomputed, whoever sent it.
void ResignEnvelope(mesh::MeshEnvelopeContent& c);
void ResignProfile(mesh::ProfileDocument& d);
void ResignRoute(mesh::dht::UserRelayRouteRecord& r);
// A user route record rebuilt around its route signed again; unchanged
// when it holds no route.
mesh::dht::DHTRecord ResignRouteRecord(mesh::dht::DHTRecord record, const base::http::EndpointPolicy& policy);

// Offline stand-in for the system resolver: an address literal (an IPv6 one
// with its zone) is itself, a name of DNS label characters is one public
// address, anything else does not resolve.
class OfflineResolver final : public base::http::IPResolver {
 public:
  base::Result<std::vector<base::http::IPAddr>> LookupIPAddr(const base::Context& ctx,
                                                             const std::string& host) const override;
};

// The endpoint policy of the targets: the offline resolver, and the
// settings taken from the given flags byte (bit 0 HTTP, bit 1 private
// networks, bit 2 loopback).
base::http::EndpointPolicy Policy(uint8_t flags = 0);

}  // namespace qel::fuzz
