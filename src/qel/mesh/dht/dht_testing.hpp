/*
 * Supplies inputs for DHT tests: a test makes identities, fills a route, relay set, credential,
 * revocation or advertisement from them, and signs it. The signing helpers cover a record's
 * payload base, so a field changed afterwards calls for signing again. A credential takes the hash
 * of its relay set and a revocation the hash of its credential, so they are built in that order.
 * Default times are offsets from one fixed instant, and the option helpers hand endpoint checks a
 * stub resolver.
 */
#pragma once

// Test helpers of the DHT (included by tests only): key pairs that sign,
// a resolver that never touches the network, node ids placed in chosen
// buckets, routing peers, and signed user relay routes.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/base64.hpp"
#include "qel/base/crypto/crypto.hpp"
#include "qel/base/random.hpp"
#include "qel/mesh/catalog/catalog_store.hpp"
#include "qel/mesh/dht/dht_record.hpp"
#include "qel/mesh/dht/group_records.hpp"
#include "qel/mesh/dht/group_relay_lease.hpp"
#include "qel/mesh/dht/record_verifier.hpp"
#include "qel/mesh/dht/routing_table.hpp"
#include "qel/mesh/dht/user_relay_route.hpp"
#include "qel/mesh/relay_advertisement.hpp"
#include "qel/unsea/signing.hpp"
#include "qel/unsea/unsea.hpp"

namespace qel::mesh::dht::dhttest {

// A fixed instant in Unix milliseconds, so that expiry tests give the same result whenever they
// run. The units below are milliseconds too, and kDay comes to 86,400,000.
inline constexpr int64_t kNow = 1'700'000'000'000;
inline constexpr int64_t kMinute = 60'000;
inline constexpr int64_t kHour = 60 * kMinute;
inline constexpr int64_t kDay = 24 * kHour;

inline MeshTime At(int64_t ms) { return FromUnixMilli(ms); }

// Every name is one public address; nothing is ever contacted.
class PublicResolver final : public base::http::IPResolver {
 public:
  // Both arguments are ignored and the lookup cannot fail. Parse is dereferenced unchecked because
  // the literal is a well-formed IPv4 address.
  base::Result<std::vector<base::http::IPAddr>> LookupIPAddr(const base::Context&, const std::string&) const override {
    return std::vector<base::http::IPAddr>{*base::http::IPAddr::Parse("93.184.216.34")};
  }
};

inline base::http::EndpointPolicy TestPolicy() {
  base::http::EndpointPolicy p;
  p.resolver = std::make_shared<PublicResolver>();
  return p;
}

// Pass a later nowMs to see a record expire; the clock skew stays at its default.
inline RouteValidationOptions RouteOptions(int64_t nowMs = kNow) {
  RouteValidationOptions o;
  o.now = At(nowMs);
  o.endpointPolicy = TestPolicy();
  return o;
}

// A fresh key pair as a signing identity.
inline unsea::SigningIdentity NewIdentity() {
  // Each call draws a new random pair, so a second identity can stand for a stranger whose
  // signature must not count.
  auto pair = unsea::GenerateRandomPair().value();
  return unsea::SigningIdentity::Create(pair.pub, pair.priv).value();
}

// 64 hex characters: the given prefix, then the counter, zero-padded.
inline std::string HexID(std::string_view prefix, uint64_t n) {
  // For example, prefix "ab" and n = 31 give "ab", 60 zeros and "1f". Prefix and hex counter
  // together must not exceed 64 characters, because the padding length is an unsigned subtraction.
  std::string tail = fmt::format("{:x}", n);
  std::string id(prefix);
  id += std::string(64 - prefix.size() - tail.size(), '0');
  id += tail;
  return id;
}

inline std::string HashOf(std::string_view text) { return base::Sha256Hex(text); }

// Without a hash one is derived from id and seq, so raising seq changes the hash as a newer record
// would. Pass a hash to get the same seq with different content.
inline RoutingPeer Peer(std::string id, uint64_t seq = 1, bool healthy = true, std::string domain = "",
                        std::string hash = "") {
  RoutingPeer p;
  p.nodeID = std::move(id);
  // Reads p.nodeID, not id, which was moved from above.
  p.recordHash = hash.empty() ? HashOf(p.nodeID + ":" + std::to_string(seq)) : std::move(hash);
  p.seq = seq;
  p.expiresAt = kNow + kDay;
  p.healthy = healthy;
  p.failureDomain = std::move(domain);
  return p;
}

// The parameters take validUntil before priority, but the struct holds priority first. Both are
// int64_t, so a swap would compile unnoticed.
inline UserRelayMailbox Mailbox(const unsea::SigningIdentity& relay, std::string_view host, int64_t validUntil,
                                int64_t priority = 10) {
  return UserRelayMailbox{relay.NodeID(), relay.ServerPub(), "https://" + std::string(host), priority, validUntil};
}

// A valid route of one mailbox, issued at kNow, valid for a day.
inline UserRelayRouteRecord Route(const unsea::SigningIdentity& owner, uint64_t epoch,
                                  std::vector<UserRelayMailbox> mailboxes, int64_t issuedAt = kNow,
                                  int64_t expiresAt = kNow + kDay) {
  // The route comes back unsigned; call Sign once its fields are final. The version is the record
  // format's and stays 1, while successive routes differ in routeEpoch.
  UserRelayRouteRecord r;
  r.version = 1;
  r.ownerPub = owner.ServerPub();
  r.routeEpoch = epoch;
  r.mailboxes = std::move(mailboxes);
  r.issuedAt = issuedAt;
  r.expiresAt = expiresAt;
  return r;
}

inline void Sign(UserRelayRouteRecord& r, const unsea::SigningIdentity& owner) {
  // The cast narrows the record to its payload, which leaves the signature field out of what is
  // signed.
  r.signature = owner.Sign(kUserRelayRouteDomain, static_cast<const UserRelayRoutePayload&>(r)).value();
}

// A signed public routing relay advertisement at https://<host>.
inline RelayAdvertisement SignedAd(const unsea::SigningIdentity& id, std::string_view host, uint64_t seq = 1,
                                   bool meshRouting = true, std::vector<std::string> protocols = {"qel-mesh/1"},
                                   int64_t issuedAt = kNow) {
  RelayAdvertisementPayload p;
  p.scope = "public";
  p.endpoints = {{"https://" + std::string(host), "", 10}};
  p.capabilities.catalogMode = "full";
  p.capabilities.meshRouting = meshRouting;
  p.capabilities.protocols = std::move(protocols);
  p.seq = seq;
  p.issuedAt = issuedAt;
  p.expiresAt = issuedAt + kDay;
  auto ad = NewRelayAdvertisement(id, p);
  // A fatal assertion cannot be used in a function that returns a value, so a failure is recorded
  // here and an empty advertisement lets the test run on.
  EXPECT_TRUE(ad) << ad.error().Text();
  return ad.value_or(RelayAdvertisement{});
}

// The routing entry of an advertisement as the catalog would record it.
inline RoutingPeer PeerOf(const RelayAdvertisement& ad, bool healthy = false) {
  // Unlike Peer, this takes the catalog's own hash of the advertisement, and the peer starts out
  // unhealthy unless told otherwise.
  RoutingPeer p;
  p.nodeID = ad.nodeId;
  p.recordHash = CatalogRecordHash(ad).value();
  p.seq = ad.seq;
  p.expiresAt = ad.expiresAt;
  p.healthy = healthy;
  return p;
}

// A verifier that takes every record.
class AcceptAllVerifier final : public DHTRecordVerifier {
 public:
  // Neither the record nor the time is looked at, so tests can use made-up envelopes without real
  // signatures.
  base::Status VerifyDHTRecord(const base::Context&, const DHTRecord&, MeshTime) const override { return base::Ok(); }
};

inline AdvertisementValidationOptions AdOptions() {
  AdvertisementValidationOptions o;
  o.endpointPolicy = TestPolicy();
  return o;
}

// ---- group records ----

inline std::string RandomGroupID() { return base::RandomHex(*base::DefaultRandom(), 32).value(); }

inline RelayLocation Location(const unsea::SigningIdentity& relay, std::string_view host) {
  // Node id and key come from one identity, since relay set validation checks that the id belongs
  // to the key.
  return RelayLocation{relay.NodeID(), relay.ServerPub(), "https://" + std::string(host)};
}

inline void SignSet(GroupRelaySetRecord& set, const unsea::SigningIdentity& owner) {
  // Replaces the whole list with one entry, so further signers have to be added after this call.
  set.signatures = {
      {owner.ServerPub(), owner.Sign(kGroupRelaySetDomain, static_cast<const GroupRelaySetPayload&>(set)).value()}};
}

inline GroupRelaySetRecord RelaySet(const unsea::SigningIdentity& owner, std::string groupID, uint64_t epoch,
                                    const unsea::SigningIdentity& home, std::vector<RelayLocation> replicas = {},
                                    int64_t validUntil = kNow + kHour) {
  // An empty replicas argument still yields a list that is present but empty. The head hash of 64
  // zeros satisfies the 64-character lowercase hex form, and signing waits until all other fields
  // are set.
  GroupRelaySetRecord s;
  s.version = 1;
  s.groupId = std::move(groupID);
  s.relayEpoch = epoch;
  s.primary = Location(home, "home.example.com");
  s.replicas = std::move(replicas);
  s.validUntil = validUntil;
  s.previousStateHeadHash = std::string(64, '0');
  SignSet(s, owner);
  return s;
}

// Separate from Credential so that a test can alter a field and sign again.
inline void SignCredential(GroupRelayLeaseCredential& c, const unsea::SigningIdentity& owner) {
  c.signature =
      owner.Sign(kGroupRelayLeaseCredentialDomain, static_cast<const GroupRelayLeaseCredentialPayload&>(c)).value();
}

inline GroupRelayLeaseCredential Credential(const unsea::SigningIdentity& owner, const GroupRelaySetRecord& set,
                                            int64_t issuedAt, int64_t maxValidUntil) {
  GroupRelayLeaseCredential c;
  c.version = 1;
  c.groupId = set.groupId;
  c.ownerPub = owner.ServerPub();
  // Ties the credential to this exact set payload: a later change to the set gives another hash,
  // and the credential no longer matches.
  c.baseRecordHash = GroupRelaySetHash(set).value();
  c.relayEpoch = set.relayEpoch;
  c.primaryNodeId = set.primary.nodeId;
  c.primaryServerPub = set.primary.serverPub;
  // The list is created before the loop so that push_back has a vector to work on and a set
  // without replicas gets an empty list, not an absent one.
  c.replicaNodeIds = std::vector<std::string>{};
  for (const auto& r : set.replicas.value_or(std::vector<RelayLocation>{})) c.replicaNodeIds->push_back(r.nodeId);
  c.previousStateHeadHash = set.previousStateHeadHash;
  c.issuedAt = issuedAt;
  // One argument sets both the credential's own expiry and the latest time a renewal may reach.
  c.expiresAt = maxValidUntil;
  c.maxValidUntil = maxValidUntil;
  SignCredential(c, owner);
  return c;
}

inline GroupRelayLeaseRevocation Revocation(const unsea::SigningIdentity& owner, const GroupRelayLeaseCredential& c,
                                            int64_t revokedAt) {
  GroupRelayLeaseRevocation r;
  r.version = 1;
  r.groupId = c.groupId;
  r.ownerPub = owner.ServerPub();
  // The revocation names its credential by hash, so the credential must be final before this call.
  r.credentialHash = GroupRelayLeaseCredentialHash(c).value();
  r.revokedAt = revokedAt;
  r.signature =
      owner.Sign(kGroupRelayLeaseRevocationDomain, static_cast<const GroupRelayLeaseRevocationPayload&>(r)).value();
  return r;
}

}  // namespace qel::mesh::dht::dhttest
