#pragma once

// Fixtures of the delivery tests: this relay's mesh runtime, users with
// their keys, signed envelope contents of every mailbox kind, signed user
// relay routes as DHT records, and a scripted route reader that counts its
// calls. Times centre on kT0 and a fake clock.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qel/base/base64.hpp"
#include "qel/base/clock.hpp"
#include "qel/config/mesh_config.hpp"
#include "qel/mesh/delivery/mailbox_route.hpp"
#include "qel/mesh/dht/dht_record.hpp"
#include "qel/mesh/dht/user_relay_route.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/mesh/outbox/outbox_testing.hpp"
#include "qel/mesh/runtime.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh::delivery::testing {

using outbox::testing::kT0;
using outbox::testing::kT0Time;
using outbox::testing::NewIdentity;

// A relay advertising mesh routing (and forwarding) at a public address,
// with its signing identity.
struct LocalRelay {
  unsea::SigningIdentity id;
  Runtime mesh;
  std::string url;
};

inline LocalRelay NewLocalRelay(std::string url = "https://8.8.8.8", bool forwarding = true) {
  auto pair = unsea::GenerateRandomPair().value();
  config::Config c;
  c.enabled = true;
  c.multihopEnabled = forwarding;
  c.publicURL = url;
  c.advertisementSeq = 1;
  LocalRelay r;
  r.id = unsea::SigningIdentity::Create(pair.pub, pair.priv).value();
  r.mesh = Runtime::Create(base::Context::Background(), pair.pub, pair.priv, kT0Time, c).value();
  r.url = std::move(url);
  return r;
}

struct ContentFields {
  std::string kind = "dm";
  std::string messageId = "msg-1";
  int64_t createdAt = kT0 - 1000;
  int64_t expiresAt = kT0 + 3'600'000;
  std::string sigAlg = "p256-sha256-ciphertext-v1";
  std::string ciphertext = std::string(48, 'c');
};

// A valid signed content from sender to toPub.
inline MeshEnvelopeContent MakeContent(const unsea::SigningIdentity& sender, const std::string& toPub,
                                       const ContentFields& f = {}) {
  MeshEnvelopeContent e;
  e.version = 1;
  e.kind = f.kind;
  e.fromPub = sender.ServerPub();
  e.toPub = toPub;
  e.createdAt = f.createdAt;
  e.expiresAt = f.expiresAt;
  e.messageId = f.messageId;
  e.payload = {base::Base64URLEncode(f.ciphertext),
               base::Base64URLEncode(std::string(12, 'i')),
               sender.ServerPub(),
               f.createdAt,
               f.messageId,
               "",
               f.sigAlg};
  if (f.sigAlg == "p256-sha256-ciphertext-v1") {
    e.payload.signature = sender.Sign(kMeshCiphertextDomain, MeshCiphertextSignatureDocumentOf(e)).value();
  } else {
    e.payload.signature = sender.Sign(kMeshEnvelopeDomain, std::string("legacy")).value();
  }
  e.envelopeId = MeshEnvelopeContentRecordHash(e).value();
  e.senderSignature = sender.Sign(kMeshEnvelopeDomain, MeshEnvelopeSigningProjectionOf(e)).value();
  return e;
}

// The content with a transit block bound for target, advanced through the
// given relays.
inline MeshEnvelope Bound(const MeshEnvelopeContent& content, const std::string& target, uint64_t epoch,
                          const std::vector<std::string>& visited, int64_t hopLimit = 32) {
  MeshEnvelope e;
  static_cast<MeshEnvelopeContent&>(e) = content;
  e.transit = {target, epoch, hopLimit, hopLimit - static_cast<int64_t>(visited.size()), visited};
  return e;
}

inline dht::UserRelayMailbox Mailbox(const unsea::SigningIdentity& relay, std::string url, int64_t validUntil) {
  return {relay.NodeID(), relay.ServerPub(), std::move(url), 10, validUntil};
}

// The owner's signed route of that epoch over the mailboxes, as a DHT
// record.
inline dht::DHTRecord RouteRecord(const unsea::SigningIdentity& owner, uint64_t epoch,
                                  std::vector<dht::UserRelayMailbox> mailboxes, int64_t expiresAt = kT0 + 7'200'000) {
  dht::UserRelayRouteRecord r;
  r.version = 1;
  r.ownerPub = owner.ServerPub();
  r.routeEpoch = epoch;
  r.mailboxes = std::move(mailboxes);
  r.issuedAt = kT0 - 60'000;
  r.expiresAt = expiresAt;
  r.signature = owner.Sign(dht::kUserRelayRouteDomain, dht::userRelayRoutePayload(r)).value();
  dht::RouteValidationOptions o;
  o.now = kT0Time;
  auto record = dht::PrepareUserRelayRoute(base::Context::Background(), r, o);
  EXPECT_TRUE(record) << record.error().Text();
  return record.value_or(dht::DHTRecord{});
}

// Answers from tables by key; counts calls per operation.
class ScriptedRouteReader final : public MeshUserRouteReader {
 public:
  bool refreshes = true;
  std::map<std::string, dht::DHTRecordRead> stored;     // Get, GetResolved, Resolve
  std::map<std::string, dht::DHTRecordRead> refreshed;  // what Refresh finds (then stored)
  std::optional<base::Error> refreshErr;
  bool refreshThrows = false;
  int gets = 0;
  int refreshCalls = 0;

  base::Result<dht::DHTRecordRead> Get(const base::Context&, std::string_view, std::string_view key,
                                       MeshTime) override {
    std::lock_guard lock(mu_);
    ++gets;
    auto it = stored.find(std::string(key));
    return it == stored.end() ? dht::DHTRecordRead{} : it->second;
  }
  bool offersRefresh() const override { return refreshes; }
  base::Result<dht::DHTRecordRead> Refresh(const base::Context&, std::string_view, std::string_view key,
                                           MeshTime) override {
    std::lock_guard lock(mu_);
    ++refreshCalls;
    if (refreshThrows) throw std::runtime_error("refresh exploded");
    if (refreshErr) return base::Fail(*refreshErr);
    auto it = refreshed.find(std::string(key));
    if (it != refreshed.end()) stored[std::string(key)] = it->second;
    auto got = stored.find(std::string(key));
    return got == stored.end() ? dht::DHTRecordRead{} : got->second;
  }

  void Put(const dht::DHTRecord& record) { stored[record.key] = dht::DHTRecordRead{{record, {}}, true, false}; }
  void PutRefreshed(const dht::DHTRecord& record) {
    refreshed[record.key] = dht::DHTRecordRead{{record, {}}, true, false};
  }

 private:
  std::mutex mu_;
};

// The code of a MeshMailboxRouteError along the chain, "" for none.
inline std::string RouteCode(const base::Error& err) {
  const MeshMailboxRouteError* e = FindMeshMailboxRouteError(err);
  return e ? e->code : "";
}

}  // namespace qel::mesh::delivery::testing
