/*
 * Pins down which user relay routes validation accepts, which error a broken one gives, and how a
 * route is encoded and keyed. Most cases start from a valid signed route built by the fixture,
 * change it, sign it again where the signature is not the point, and compare the error text with
 * the expected one. Times are offsets from kNow, which is also the validator's clock, so the
 * limits are tested to the millisecond.
 */
#include "qel/mesh/dht/user_relay_route.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qel/base/json/json.hpp"
#include "qel/mesh/dht/dht_testing.hpp"

namespace qel::mesh::dht {
namespace {

using namespace dhttest;

const base::Context kBG = base::Context::Background();

class UserRelayRouteTest : public ::testing::Test {
 protected:
  unsea::SigningIdentity owner_ = NewIdentity();
  unsea::SigningIdentity relayA_ = NewIdentity();
  unsea::SigningIdentity relayB_ = NewIdentity();

  // Carries two mailboxes so that a case can break the second and see index 1 in the error, or
  // make it clash with the first. profileCid has to be set before Sign, because the signature
  // covers it.
  UserRelayRouteRecord Valid() {
    auto r = Route(owner_, 3,
                   {Mailbox(relayA_, "relay-a.example.com", kNow + kDay),
                    Mailbox(relayB_, "relay-b.example.com:8443", kNow + kHour, 1000)});
    r.profileCid = std::string(64, 'c');
    Sign(r, owner_);
    return r;
  }

  // Turns the outcome into text, empty for a valid route, so that success and refusal are compared
  // the same way.
  std::string Check(const UserRelayRouteRecord& r, int64_t nowMs = kNow) {
    auto st = ValidateUserRelayRoute(kBG, r, RouteOptions(nowMs));
    return st ? "" : st.error().Text();
  }
};

TEST_F(UserRelayRouteTest, ValidRoutesAndTheirWireForm) {
  UserRelayRouteRecord r = Valid();
  EXPECT_EQ(Check(r), "");
  // Validation works by normalising, so this copy is kept to show that none of that reaches the
  // caller's record.
  const UserRelayRouteRecord before = r;
  (void)Check(r);
  EXPECT_EQ(r, before);

  // Members in order, profileCid left out when empty, null kept apart from [].
  auto noMailbox = Route(owner_, 1, {});
  Sign(noMailbox, owner_);
  EXPECT_EQ(Check(noMailbox), "");
  std::string json = base::EncodeJSON(noMailbox).value();
  // The wire text is spelled out by hand, so a renamed or reordered member fails here even when
  // encoder and decoder still agree with each other. Doubled braces are the fmt escape for literal
  // ones.
  EXPECT_EQ(json, fmt::format(R"({{"version":1,"ownerPub":"{}","routeEpoch":1,"mailboxes":[],"issuedAt":{},)"
                              R"("expiresAt":{},"signature":"{}"}})",
                              owner_.ServerPub(), kNow, kNow + kDay, noMailbox.signature));
  UserRelayRouteRecord decoded;
  ASSERT_TRUE(unsea::DecodeStrictJSON(json, decoded));
  EXPECT_EQ(decoded, noMailbox);
  UserRelayRouteRecord nulled = noMailbox;
  nulled.mailboxes.reset();
  // Going from [] to null changes the signed bytes, so the old signature no longer fits. Getting
  // this error and not the canonical one also shows that null is a canonical value; once signed
  // again, the route passes.
  EXPECT_EQ(Check(nulled), "invalid user relay route signature");
  Sign(nulled, owner_);
  EXPECT_EQ(Check(nulled), "");
}

TEST_F(UserRelayRouteTest, RefusalsInTheirOrder) {
  struct Case {
    std::string name;
    std::function<void(UserRelayRouteRecord&)> change;
    // True signs the changed route again, so the signature cannot be the cause of the refusal.
    // False keeps the old signature: the expected error must then come before the signature check,
    // except in the last case, where the signature itself is what fails.
    bool resign;
    std::string want;  // exact text, or a prefix ending in ": "
  };
  // Spellings that normalisation can repair, such as upper case, outer spaces or a default port,
  // end in the not-canonical error; values it cannot repair get an error of their own. An
  // upper-case profileCid is of the first kind, "abc" of the second. Several limits are missed by
  // exactly one, such as priority 1001 or an issue time 300001 ms ahead where 300000 is allowed.
  const std::vector<Case> cases = {
      {"owner unparseable", [](auto& r) { r.ownerPub = "nope"; }, true, "invalid ownerPub: "},
      {"owner not canonical", [](auto& r) { r.ownerPub = " " + r.ownerPub; }, false,
       "user relay route is not canonically encoded"},
      {"node id upper",
       [](auto& r) {
         // Only the case of the hex letters changes, so the lowered id still belongs to serverPub
         // and the identity rule does not fire.
         for (auto& c : r.mailboxes->at(0).nodeId) c = static_cast<char>(std::toupper(c));
       },
       false, "user relay route is not canonically encoded"},
      {"node id spaces", [](auto& r) { r.mailboxes->at(0).nodeId += " "; }, false,
       "user relay route is not canonically encoded"},
      {"url trailing slash", [](auto& r) { r.mailboxes->at(0).baseUrl += "/"; }, false,
       "user relay route is not canonically encoded"},
      {"url default port", [](auto& r) { r.mailboxes->at(0).baseUrl = "https://relay-a.example.com:443"; }, false,
       "user relay route is not canonically encoded"},
      {"url upper host", [](auto& r) { r.mailboxes->at(0).baseUrl = "https://Relay-A.example.com"; }, false,
       "user relay route is not canonically encoded"},
      {"mailbox key", [](auto& r) { r.mailboxes->at(1).serverPub = "x.y"; }, true, "invalid mailbox 1 serverPub: "},
      {"mailbox identity", [this](auto& r) { r.mailboxes->at(1).nodeId = relayA_.NodeID(); }, true,
       "invalid mailbox 1 identity: nodeId does not match serverPub"},
      {"duplicate node", [this](auto& r) { r.mailboxes->at(1) = Mailbox(relayA_, "other.example.com", kNow + kHour); },
       true, "user relay route contains duplicate mailbox nodeId"},
      {"http endpoint", [](auto& r) { r.mailboxes->at(0).baseUrl = "http://relay-a.example.com"; }, true,
       "invalid mailbox 0 endpoint: "},
      {"priority 1001", [](auto& r) { r.mailboxes->at(1).priority = 1001; }, true,
       "mailbox priority must be between 0 and 1000"},
      {"priority -1", [](auto& r) { r.mailboxes->at(1).priority = -1; }, true,
       "mailbox priority must be between 0 and 1000"},
      {"validUntil past expiry", [](auto& r) { r.mailboxes->at(0).validUntil = r.expiresAt + 1; }, true,
       "mailbox validUntil must be within the route lifetime"},
      {"validUntil 0", [](auto& r) { r.mailboxes->at(0).validUntil = 0; }, true,
       "mailbox validUntil must be within the route lifetime"},
      {"profile cid", [](auto& r) { r.profileCid = "abc"; }, true, "profileCid must be lowercase SHA-256 hex"},
      {"profile cid upper", [](auto& r) { r.profileCid = std::string(64, 'C'); }, true,
       "user relay route is not canonically encoded"},
      {"version", [](auto& r) { r.version = 2; }, true, "unsupported user relay route version"},
      {"epoch 0", [](auto& r) { r.routeEpoch = 0; }, true,
       "user relay route epoch must be a positive JSON-safe integer"},
      {"epoch too big", [](auto& r) { r.routeEpoch = 9007199254740992ULL; }, false,
       "user relay route epoch must be a positive JSON-safe integer"},
      {"issued at expiry", [](auto& r) { r.issuedAt = r.expiresAt; }, true, "invalid user relay route lifetime"},
      {"issued in the future", [](auto& r) { r.issuedAt = kNow + 300001; }, true,
       "user relay route issue time is too far in the future"},
      {"expired",
       [](auto& r) {
         // An expiry equal to now already counts as expired, with no allowance for clock skew. The
         // mailboxes and the issue time move along because leaving them past the new expiry would
         // break rules of their own and could hide this error.
         r.expiresAt = kNow;
         for (auto& m : *r.mailboxes) m.validUntil = kNow;
         r.issuedAt = kNow - 1;
       },
       true, "user relay route has expired"},
      {"signature", [](auto& r) { r.routeEpoch = 4; }, false, "invalid user relay route signature"},
  };
  for (const auto& c : cases) {
    UserRelayRouteRecord r = Valid();
    c.change(r);
    if (c.resign) Sign(r, owner_);
    std::string got = Check(r);
    // The tail of such a message comes from a nested check, so only the validator's own prefix is
    // pinned.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// The accepted side of the limits that the refusal cases overstep.
TEST_F(UserRelayRouteTest, BoundariesThatPass) {
  const std::vector<std::pair<std::string, std::function<void(UserRelayRouteRecord&)>>> cases = {
      {"priority 1000 and 0",
       [](auto& r) {
         r.mailboxes->at(0).priority = 0;
         r.mailboxes->at(1).priority = 1000;
       }},
      {"validUntil at expiry", [](auto& r) { r.mailboxes->at(0).validUntil = r.expiresAt; }},
      {"issuedAt 0", [](auto& r) { r.issuedAt = 0; }},
      {"issued at the skew edge", [](auto& r) { r.issuedAt = kNow + 300000; }},
      {"expires next millisecond",
       [](auto& r) {
         // One millisecond later than the expired case, which is enough to pass. Both mailboxes
         // must be shortened as well, since their validUntil may not exceed the route's expiry.
         r.expiresAt = kNow + 1;
         r.issuedAt = kNow - 1;
         for (auto& m : *r.mailboxes) m.validUntil = kNow + 1;
       }},
      {"epoch at the JSON limit", [](auto& r) { r.routeEpoch = 9007199254740991ULL; }},
  };
  for (const auto& [name, change] : cases) {
    UserRelayRouteRecord r = Valid();
    change(r);
    Sign(r, owner_);
    EXPECT_EQ(Check(r), "") << name;
  }
}

TEST_F(UserRelayRouteTest, MailboxCountLimit) {
  std::vector<UserRelayMailbox> boxes;
  for (int i = 0; i < 257; ++i) {
    // A fresh identity and a separate host for each mailbox keep the duplicate rule out of play,
    // so only the count can refuse the longer list.
    boxes.push_back(Mailbox(NewIdentity(), "relay-" + std::to_string(i) + ".example.com", kNow + kHour));
  }
  auto full = Route(owner_, 1, std::vector<UserRelayMailbox>(boxes.begin(), boxes.begin() + 256));
  Sign(full, owner_);
  EXPECT_EQ(Check(full), "");
  auto over = Route(owner_, 1, boxes);
  Sign(over, owner_);
  EXPECT_EQ(Check(over), "user relay route contains too many mailboxes");
}

TEST_F(UserRelayRouteTest, KeyOfEveryWritingOfOneOwner) {
  const std::string want = HashOf("qel:user-route:v1:" + owner_.ServerPub());
  EXPECT_EQ(UserRelayRouteKey(owner_.ServerPub()).value(), want);
  // Outer whitespace is accepted here, although a route whose ownerPub carries it is refused as
  // not canonical.
  EXPECT_EQ(UserRelayRouteKey("  " + owner_.ServerPub() + "\n").value(), want);
  auto bad = UserRelayRouteKey("not-a-key");
  ASSERT_FALSE(bad);
  // The parser's error must arrive unwrapped, without the "invalid ownerPub: " prefix that route
  // validation adds.
  EXPECT_EQ(bad.error().Text(), unsea::CanonicalPublicKey("not-a-key").error().Text());
}

}  // namespace
}  // namespace qel::mesh::dht
