/*
 * Supplies what the fuzz targets share: reporting a broken invariant, fixed keys, signing changed
 * records again, cutting an input into fields, and an endpoint policy that resolves names without
 * a network. Signing again lets a mutated record get past the signature check and reach the code
 * behind it, and is done just for records that name the fixture key. The keys are derived from
 * fixed labels, so a saved input meets the same keys in a later run.
 */
#include "fuzz_support.hpp"

#include <algorithm>
#include <cstdio>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::fuzz {

void Violation(std::string_view what, std::string_view detail) {
  // The views need not end in a null byte, hence the explicit lengths.
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  // The abort is what makes a fuzzer record the input as a crash.
  std::abort();
}

// Works from the inside out: payload signature, then envelope id, then sender signature. Another
// order would leave the outer values computed over stale inner ones. The id is renewed for any
// sender, the signatures just for the fixture key. A step that fails leaves the old value in
// place.
void ResignEnvelope(mesh::MeshEnvelopeContent& c) {
  const auto& signer = FixtureIdentity();
  bool ours = c.fromPub == FixturePublicKey();
  // The payload signature is inside the signed projection, so it goes first.
  if (ours && c.payload.sigAlg == "p256-sha256-ciphertext-v1") {
    if (auto sig = signer.Sign(mesh::kMeshCiphertextDomain, mesh::MeshCiphertextSignatureDocumentOf(c))) {
      c.payload.signature = *sig;
    }
  }
  if (auto id = mesh::MeshEnvelopeContentRecordHash(c)) c.envelopeId = *id;
  if (ours) {
    if (auto sig = signer.Sign(mesh::kMeshEnvelopeDomain, mesh::MeshEnvelopeSigningProjectionOf(c))) {
      c.senderSignature = *sig;
    }
  }
}

void ResignProfile(mesh::ProfileDocument& d) {
  // A record of another owner keeps the signature it came with, since there is no key here to
  // renew it.
  if (d.ownerPub != FixturePublicKey()) return;
  const mesh::ProfileDocumentPayload& payload = d;
  if (auto sig = FixtureIdentity().Sign(mesh::kProfileDocumentDomain, payload)) d.signature = *sig;
}

void ResignRoute(mesh::dht::UserRelayRouteRecord& r) {
  if (r.ownerPub != FixturePublicKey()) return;
  if (auto sig = FixtureIdentity().Sign(mesh::dht::kUserRelayRouteDomain, mesh::dht::userRelayRoutePayload(r))) {
    r.signature = *sig;
  }
}

mesh::dht::DHTRecord ResignRouteRecord(mesh::dht::DHTRecord record, const base::http::EndpointPolicy& policy) {
  mesh::dht::UserRelayRouteRecord route;
  // A payload that does not decode goes back unchanged, so malformed records still reach the
  // target.
  if (!DecodeStrict(record.payload.text, route)) return record;
  ResignRoute(route);
  mesh::dht::RouteValidationOptions options;
  options.now = Now();
  options.endpointPolicy = policy;
  // Builds the record anew from the signed route, so that what is derived from the payload matches
  // it. If the route is refused, the original record is returned.
  auto rebuilt = mesh::dht::PrepareUserRelayRoute(base::Context::Background(), route, options);
  return rebuilt ? *rebuilt : record;
}

bool Verbose() {
  // The environment is read on the first call and the result kept.
  static const bool on = std::getenv("QEL_FUZZ_VERBOSE") != nullptr;
  return on;
}

// With a selector, the bytes "A", "x", separator, "y" give selector 65 and the parts "x" and "y".
// Empty text gives one empty part, and a trailing separator adds an empty last one. The parts are
// views into the caller's text, which must outlive this object.
Fields::Fields(std::string_view text, bool with_selector) {
  if (with_selector && !text.empty()) {
    selector_ = static_cast<uint8_t>(text.front());
    text.remove_prefix(1);
  }
  body_ = text;
  size_t start = 0;
  while (true) {
    size_t end = text.find(kFieldSeparator, start);
    if (end == std::string_view::npos) {
      parts_.push_back(text.substr(start));
      break;
    }
    parts_.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string_view Fields::at(size_t n) const { return n < parts_.size() ? parts_[n] : std::string_view{}; }

// Field n and what follows, separators included: for three fields x, y and z, rest(1) starts at
// offset 2 and holds y, the separator and z. The pointer subtraction is valid because the parts
// are views into body_.
std::string_view Fields::rest(size_t n) const {
  if (n >= parts_.size()) return {};
  size_t offset = static_cast<size_t>(parts_[n].data() - body_.data());
  return body_.substr(offset);
}

namespace {

FixtureKeys MakeKeys(std::string_view label) {
  FixtureKeys out;
  // Any scalar below the group order will do; these hashes are.
  auto scalar = base::Sha256(label);
  out.priv = base::Base64URLEncode(std::span<const uint8_t>(scalar));
  auto parsed = unsea::internal::ParseSigningPrivateKey(out.priv);
  // Violation aborts, so the parsed key can be used below without another check.
  if (!parsed) Violation("fixture key parses", parsed.error().Text());
  out.pub = unsea::internal::PointToJWK(parsed->pub);
  auto identity = unsea::SigningIdentity::Create(out.pub, out.priv);
  if (!identity) Violation("fixture identity", identity.error().Text());
  out.identity = *identity;
  return out;
}

}  // namespace

const FixtureKeys& FixtureKey(int n) {
  static const FixtureKeys keys[2] = {MakeKeys("qelserver fuzz fixture key"),
                                      MakeKeys("qelserver fuzz fixture responder key")};
  // 0 picks the first key and any other number the second.
  return keys[n == 0 ? 0 : 1];
}

const FixtureKeys* FixtureKeyOf(std::string_view pub) {
  for (int n : {0, 1}) {
    if (FixtureKey(n).pub == pub) return &FixtureKey(n);
  }
  return nullptr;
}

base::Result<std::vector<base::http::IPAddr>> OfflineResolver::LookupIPAddr(const base::Context&,
                                                                            const std::string& host) const {
  // As the system resolver: an address literal, with its zone, is itself...
  std::string_view text = host;
  std::string_view zone;
  // "fe80::1%eth0" is split into the address fe80::1 and the zone eth0.
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    zone = text.substr(pct + 1);
    text = text.substr(0, pct);
  }
  if (auto ip = base::http::IPAddr::Parse(text)) {
    if (!zone.empty() && (ip->Is4() || zone.find('%') != std::string_view::npos)) {
      return base::Fail(base::Error("lookup " + host + ": no such host"));
    }
    ip->zone = std::string(zone);
    return std::vector<base::http::IPAddr>{*ip};
  }
  // ...and only a name made of DNS label characters resolves at all.
  bool name = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
  if (!name || !zone.empty()) return base::Fail(base::Error("lookup " + host + ": no such host"));
  // Every accepted name gets this one fixed address, so results do not depend on DNS.
  return std::vector<base::http::IPAddr>{*base::http::IPAddr::Parse("93.184.216.34")};
}

base::http::EndpointPolicy Policy(uint8_t flags) {
  base::http::EndpointPolicy p;
  p.resolver = std::make_shared<OfflineResolver>();
  // One bit per permission: flags 5 allows HTTP and loopback but not private networks. Bits above
  // the third are ignored.
  p.allowHTTP = (flags & 1) != 0;
  p.allowPrivateNetworks = (flags & 2) != 0;
  p.allowLoopback = (flags & 4) != 0;
  return p;
}

}  // namespace qel::fuzz
