/*
 * Checks the group id forms and the two signed group records against the exact error text that
 * validation gives. Most tests are tables: each case takes a fresh valid record, changes one
 * thing, signs it again or leaves the old signature, and compares the resulting text, where an
 * empty string means accepted. Because a changed record often breaks the signature too, the
 * expected text also pins which check runs first. Identities are made anew for each test, while
 * record times are fixed offsets from kNow.
 */
#include "qel/mesh/dht/group_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qel/mesh/dht/dht_testing.hpp"

namespace qel::mesh::dht {
namespace {

using namespace dhttest;

const base::Context kBG = base::Context::Background();

// Success becomes the empty string, so one string comparison in a table covers both acceptance and
// the exact refusal.
std::string Text(const base::Status& st) { return st ? "" : st.error().Text(); }

// The length picks the message: 64 characters that are not lowercase hex get the hex error, 43
// base64url characters with a bad ending get the base64url error, and other shapes, padding
// included, get the general one.
TEST(GroupID, FormsAndTheirOneKey) {
  const std::vector<uint8_t> bytes(32, 0xab);
  const std::string hex(64, 'a');  // not our bytes: only the form matters below
  // 32 bytes are 256 bits, so 42 characters carry 252 and the last one carries 4 bits plus 2
  // spare. Here the last byte ends in 1011, which makes the last character 's' (44, binary
  // 101100). The 'v' used below is 47 (101111): the same four data bits with the spare bits set.
  const std::string b64 = base::Base64URLEncode(std::span<const uint8_t>(bytes));
  ASSERT_EQ(b64.size(), 43u);
  struct Case {
    std::string id;
    std::string want;
  };
  const std::vector<Case> cases = {
      {hex, ""},
      {b64, ""},
      {std::string(64, 'A'), "groupId must be canonical lowercase 32-byte hexadecimal"},
      {std::string(63, 'a') + "g", "groupId must be canonical lowercase 32-byte hexadecimal"},
      // Decodes to 32 bytes, but its last character carries set spare bits.
      {b64.substr(0, 42) + "v", "groupId must be canonical 32-byte base64url"},
      {b64 + "=", "groupId must be canonical 32-byte base64url or lowercase hexadecimal"},
      {b64.substr(0, 42) + "=", "groupId must be canonical 32-byte base64url or lowercase hexadecimal"},
      {"", "groupId must be canonical 32-byte base64url or lowercase hexadecimal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(ValidateGroupID(c.id)), c.want) << c.id;
    auto key = GroupRelaySetKey(c.id);
    // The key function must refuse exactly the ids that ValidateGroupID refuses, so that no key
    // exists for a malformed id.
    EXPECT_EQ(key.has_value(), c.want.empty()) << c.id;
  }
  // The key hashes the id as written: the 43 characters of a base64url id,
  // not its hex writing, which names another key.
  const std::string sameHex = base::HexEncode(std::span<const uint8_t>(bytes));
  EXPECT_EQ(GroupRelaySetKey(b64).value(), HashOf("qel-group-relay-set/v1" + b64));
  EXPECT_EQ(GroupRelaySetKey(sameHex).value(), HashOf("qel-group-relay-set/v1" + sameHex));
  EXPECT_NE(GroupRelaySetKey(b64).value(), GroupRelaySetKey(sameHex).value());
}

class GroupDeliveryRouteTest : public ::testing::Test {
 protected:
  unsea::SigningIdentity owner_ = NewIdentity();
  unsea::SigningIdentity inbox_ = NewIdentity();

  // Returned without a signature; a test calls Sign once the fields are as it wants them. The one
  // mailbox ends an hour after kNow, well inside the route's own day.
  GroupDeliveryRouteRecord Valid() {
    GroupDeliveryRouteRecord r;
    r.version = 1;
    r.ownerPub = owner_.ServerPub();
    r.routeEpoch = 2;
    r.inboxes = std::vector<UserRelayMailbox>{Mailbox(inbox_, "inbox.example.com", kNow + kHour)};
    r.issuedAt = kNow;
    r.expiresAt = kNow + kDay;
    return r;
  }
  void Sign(GroupDeliveryRouteRecord& r) {
    // The cast selects the payload's JSON form, which leaves the signature member out. Signing the
    // whole record would cover the old signature and would not match what validation verifies.
    r.signature = owner_.Sign(kGroupDeliveryRouteDomain, static_cast<const GroupDeliveryRoutePayload&>(r)).value();
  }
};

// Cases with resign false keep the signature of the unchanged record. Where they still expect the
// canonical-form error, they show that this check comes before the signature check; the last case
// changes only the epoch and so reaches the signature error.
TEST_F(GroupDeliveryRouteTest, ValidationInOrder) {
  struct Case {
    std::string name;
    std::function<void(GroupDeliveryRouteRecord&)> change;
    bool resign;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, true, ""},
      {"no inboxes", [](auto& r) { r.inboxes->clear(); }, true, ""},
      {"issued at the skew edge", [](auto& r) { r.issuedAt = kNow + 300000; }, true, ""},
      {"trailing slash", [](auto& r) { r.inboxes->at(0).baseUrl += "/"; }, false,
       "group delivery route is not canonically encoded"},
      {"upper-case host", [](auto& r) { r.inboxes->at(0).baseUrl = "https://INBOX.example.com"; }, false,
       "group delivery route is not canonically encoded"},
      {"upper-case node id",
       [](auto& r) {
         for (auto& c : r.inboxes->at(0).nodeId) c = static_cast<char>(std::toupper(c));
       },
       false, "group delivery route is not canonically encoded"},
      {"mailbox rules apply", [](auto& r) { r.inboxes->at(0).priority = 1001; }, true,
       "mailbox priority must be between 0 and 1000"},
      {"version", [](auto& r) { r.version = 0; }, true, "unsupported group delivery route version"},
      {"epoch", [](auto& r) { r.routeEpoch = 0; }, true,
       "group delivery route epoch must be a positive JSON-safe integer"},
      {"lifetime", [](auto& r) { r.issuedAt = r.expiresAt; }, true, "invalid group delivery route lifetime"},
      {"future", [](auto& r) { r.issuedAt = kNow + 300001; }, true,
       "group delivery route issue time is too far in the future"},
      {"expired",
       [](auto& r) {
         // The expiry instant is exclusive: a route with expiresAt equal to kNow is already
         // expired. The issue time moves back 10 ms so that the lifetime stays positive, and the
         // mailbox ends with the route, which leaves expiry as the only thing wrong.
         r.issuedAt = kNow - 10;
         r.expiresAt = kNow;
         r.inboxes->at(0).validUntil = kNow;
       },
       true, "group delivery route has expired"},
      {"signature", [](auto& r) { r.routeEpoch = 3; }, false, "invalid group delivery route signature"},
  };
  for (const auto& c : cases) {
    GroupDeliveryRouteRecord r = Valid();
    Sign(r);
    c.change(r);
    // Signing has to follow the change, since the signature covers the changed fields.
    if (c.resign) Sign(r);
    EXPECT_EQ(Text(ValidateGroupDeliveryRoute(kBG, r, RouteOptions())), c.want) << c.name;
  }
  // The leading space is dropped before hashing, so a loosely written owner key finds the same DHT
  // entry as its canonical form.
  EXPECT_EQ(GroupDeliveryRouteKey(" " + owner_.ServerPub()).value(),
            HashOf("qel:group-delivery-route:v1:" + owner_.ServerPub()));
}

class GroupRelaySetTest : public ::testing::Test {
 protected:
  unsea::SigningIdentity owner_ = NewIdentity();
  unsea::SigningIdentity admin_ = NewIdentity();
  unsea::SigningIdentity home_ = NewIdentity();
  std::string group_ = RandomGroupID();

  // The caller's view of the current owner is always owner_ here, whoever signed the set.
  std::string Check(const GroupRelaySetRecord& s) {
    return Text(ValidateGroupRelaySet(kBG, owner_.ServerPub(), s, RouteOptions()));
  }
};

// Covers both sides of the replica limit, the identity and duplicate rules, and which signatures
// count.
TEST_F(GroupRelaySetTest, ReplicasSignersAndOrder) {
  std::vector<RelayLocation> sixteen;
  // Seventeen locations are built and one is dropped from the first list, so the accepted and the
  // refused list differ only by the one replica over the limit.
  for (int i = 0; i < 17; ++i)
    sixteen.push_back(Location(NewIdentity(), "replica" + std::to_string(i) + ".example.com"));
  auto seventeen = sixteen;
  sixteen.pop_back();

  struct Case {
    std::string name;
    std::function<void(GroupRelaySetRecord&)> change;
    bool resign;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, false, ""},
      {"sixteen replicas", [&](auto& s) { s.replicas = sixteen; }, true, ""},
      {"validUntil 0", [](auto& s) { s.validUntil = 0; }, true, ""},
      // Refused before any relay is normalised, even with a bad primary.
      {"seventeen replicas",
       [&](auto& s) {
         s.replicas = seventeen;
         s.primary.serverPub = "bad";
       },
       true, "group relay set contains too many replicas"},
      {"bad group id", [](auto& s) { s.groupId = "x"; }, true,
       "groupId must be canonical 32-byte base64url or lowercase hexadecimal"},
      {"primary key", [](auto& s) { s.primary.serverPub = "x.y"; }, true, "invalid primary relay: "},
      {"replica identity",
       [this](auto& s) {
         s.replicas = {Location(NewIdentity(), "r.example.com")};
         // This replica has the primary's node id but another relay's key. The expected text is
         // the identity mismatch, not the duplicate error, so each relay is checked by itself
         // before the ids are compared.
         s.replicas->at(0).nodeId = home_.NodeID();
       },
       true, "invalid replica 0: nodeId does not match serverPub"},
      {"replica repeats the primary", [this](auto& s) { s.replicas = {Location(home_, "other.example.com")}; }, true,
       "group relay set contains duplicate relay nodeId"},
      {"head hash", [](auto& s) { s.previousStateHeadHash = "abc"; }, true,
       "previousStateHeadHash must be lowercase SHA-256 hex"},
      {"head hash upper", [](auto& s) { s.previousStateHeadHash = std::string(64, 'A'); }, true,
       "group relay set is not canonically encoded"},
      {"version", [](auto& s) { s.version = 2; }, true, "unsupported group relay set version"},
      {"epoch", [](auto& s) { s.relayEpoch = 0; }, true, "group relay epoch must be a positive JSON-safe integer"},
      {"negative validUntil", [](auto& s) { s.validUntil = -1; }, true,
       "group relay set validUntil is outside the JSON-safe timestamp range"},
      {"no signature", [](auto& s) { s.signatures.clear(); }, false,
       "group relay set requires 1-8 authority signatures"},
      {"admin beside the owner, unverified",
       [this](auto& s) {
         s.signatures.push_back({admin_.ServerPub(), "garbage"});
       },
       false, ""},
      {"admin only",
       [this](auto& s) {
         // The admin's signature is genuine and covers this very payload, yet the set is refused:
         // without the owner's signature no other signer is enough.
         s.signatures = {{admin_.ServerPub(),
                          admin_.Sign(kGroupRelaySetDomain, static_cast<const GroupRelaySetPayload&>(s)).value()}};
       },
       false, "group relay set lacks a valid current-owner signature"},
      {"owner twice", [](auto& s) { s.signatures.push_back(s.signatures[0]); }, false,
       "group relay set contains duplicate authority signer"},
      {"noncanonical signer", [](auto& s) { s.signatures[0].signerPub = " " + s.signatures[0].signerPub; }, false,
       "group relay set contains a noncanonical signer"},
      {"payload changed", [](auto& s) { s.validUntil += 1; }, false,
       "group relay set lacks a valid current-owner signature"},
  };
  for (const auto& c : cases) {
    GroupRelaySetRecord s = RelaySet(owner_, group_, 1, home_);
    c.change(s);
    if (c.resign) SignSet(s, owner_);
    std::string got = Check(s);
    // A wanted text ending in a colon and space is only a prefix, because the rest comes from the
    // key parser and is not pinned here.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  // An owner key that does not parse is refused even though the set itself is valid.
  EXPECT_EQ(Text(ValidateGroupRelaySet(kBG, "nope", RelaySet(owner_, group_, 1, home_), RouteOptions())),
            "invalid group owner authority");
}

// Only the payload is hashed, so adding a signer or signing again must leave the DHT value hash
// unchanged. Lease credentials name their base set by this hash and would otherwise stop matching
// it.
TEST_F(GroupRelaySetTest, SignaturesDoNotTouchTheValueHash) {
  GroupRelaySetRecord s = RelaySet(owner_, group_, 1, home_);
  const std::string before = GroupRelaySetHash(s).value();
  s.signatures.push_back({admin_.ServerPub(), "whatever"});
  SignSet(s, owner_);
  EXPECT_EQ(GroupRelaySetHash(s).value(), before);
}

}  // namespace
}  // namespace qel::mesh::dht
