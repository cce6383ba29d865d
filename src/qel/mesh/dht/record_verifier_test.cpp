/*
 * Runs the verifier on records built and signed by the test helpers, then alters one thing at a
 * time and compares the exact error text. The text shows which step refused the record: the
 * envelope check, the decoding, the owner check or the final comparison. The fixture supplies
 * fresh identities and a verifier without a group authority, and tests that need an authority or
 * their own resolver build another verifier. Times are fixed around kNow, so results do not depend
 * on the real clock.
 */
#include "qel/mesh/dht/record_verifier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "qel/mesh/dht/dht_testing.hpp"

namespace qel::mesh::dht {
namespace {

using namespace dhttest;

const base::Context kBG = base::Context::Background();

// Counts lookups; every name is one public address.
class CountingResolver final : public base::http::IPResolver {
 public:
  base::Result<std::vector<base::http::IPAddr>> LookupIPAddr(const base::Context&, const std::string&) const override {
    ++calls;
    return std::vector<base::http::IPAddr>{*base::http::IPAddr::Parse("93.184.216.34")};
  }
  // Mutable because the lookup is const, and atomic so that lookups from several threads would
  // still be counted correctly.
  mutable std::atomic<int> calls{0};
};

// Gives the same owner for every group, so a test can choose the rightful owner, another one or a
// malformed key.
class FixedOwner final : public GroupRelayAuthorityResolver {
 public:
  explicit FixedOwner(std::string owner) : owner_(std::move(owner)) {}
  base::Result<std::string> ResolveGroupRelayOwner(const base::Context&, const GroupRelaySetRecord&) override {
    return owner_;
  }

 private:
  std::string owner_;
};

class RecordVerifierTest : public ::testing::Test {
 protected:
  unsea::SigningIdentity owner_ = NewIdentity();
  unsea::SigningIdentity relay_ = NewIdentity();
  unsea::SigningIdentity home_ = NewIdentity();
  ProtocolDHTRecordVerifier verifier_{TestPolicy()};

  // The route is signed after it is complete, since the signature has to cover its final content.
  // The prepared envelope is the valid starting point that the tests then alter.
  DHTRecord RouteRecord() {
    auto r = Route(owner_, 6, {Mailbox(relay_, "relay.example.com", kNow + kHour)});
    Sign(r, owner_);
    return PrepareUserRelayRoute(kBG, r, RouteOptions()).value();
  }
  // An empty string means the record was accepted, so one comparison covers both the verdict and
  // the reason. Without `v` the fixture's verifier is used.
  std::string Verify(const DHTRecord& r, int64_t at = kNow, const ProtocolDHTRecordVerifier* v = nullptr) {
    auto st = (v ? *v : verifier_).VerifyDHTRecord(kBG, r, At(at));
    return st ? "" : st.error().Text();
  }
};

TEST_F(RecordVerifierTest, ReceivedEnvelopeMustMatchItsPayload) {
  const DHTRecord valid = RouteRecord();
  EXPECT_EQ(Verify(valid), "");
  EXPECT_EQ(Verify(valid), "");  // the same answer again
  struct Case {
    std::string name;
    std::function<void(DHTRecord&)> change;
    std::string want;
  };
  // The two hash cases stop at different steps: 63 characters break the envelope's form, while a
  // changed last character keeps the form and is caught only by comparison with the rebuilt hash.
  // That change turns '0' into '1' and anything else into '0', so the result always differs. The
  // type case fails in decoding, because a user route has a member that a delivery route does not
  // know.
  const std::vector<Case> cases = {
      {"version", [](auto& r) { r.version = 5; }, "DHT record version does not match its payload"},
      {"value hash, last character", [](auto& r) { r.valueHash.back() = r.valueHash.back() == '0' ? '1' : '0'; },
       "DHT record value hash does not match its payload"},
      {"value hash, 63 characters", [](auto& r) { r.valueHash.pop_back(); },
       "DHT record value hash must be lowercase SHA-256 hex"},
      {"key", [](auto& r) { r.key = std::string(64, 'a'); }, "DHT record key does not match its payload"},
      {"expiry", [](auto& r) { r.expiresAt += 1; }, "DHT record expiry does not match its payload"},
      {"publisher", [this](auto& r) { r.publisher = relay_.ServerPub(); },
       "DHT record publisher does not match its payload authority"},
      {"type", [](auto& r) { r.recordType = "GroupDeliveryRouteRecordV1"; },
       "decode group delivery route: json: unknown field \"mailboxes\""},
      {"unknown member", [](auto& r) { r.payload.text.insert(1, "\"extra\":1,"); },
       "decode user relay route: json: unknown field \"extra\""},
  };
  for (const auto& c : cases) {
    // Each case starts from a new copy, so changes do not add up.
    DHTRecord r = valid;
    c.change(r);
    EXPECT_EQ(Verify(r), c.want) << c.name;
  }
  // White space and member order of the payload do not matter: the value
  // hash binds its content.
  DHTRecord spaced = valid;
  spaced.payload.text = " " + spaced.payload.text + "\n";
  EXPECT_EQ(Verify(spaced), "");
}

TEST_F(RecordVerifierTest, PayloadLimitAndExpiry) {
  DHTRecord r = RouteRecord();
  // Exactly the limit passes the size step (and fails later); one byte more
  // is refused before decoding.
  DHTRecord atLimit = r;
  // Pads with spaces, which JSON permits after the value, to reach 262144 bytes. The number is
  // written out, so a change to kMaxRoutePayloadBytes makes this test fail.
  atLimit.payload.text += std::string(262144 - atLimit.payload.text.size(), ' ');
  EXPECT_NE(Verify(atLimit), "user relay route exceeds its encoded body limit");
  atLimit.payload.text += " ";
  EXPECT_EQ(Verify(atLimit), "user relay route exceeds its encoded body limit");

  // A route is already expired at the very millisecond of expiresAt, so the last valid moment is
  // one millisecond earlier.
  auto st = verifier_.VerifyDHTRecord(kBG, r, At(r.expiresAt));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "validate user relay route: user relay route has expired");
  EXPECT_TRUE(st.error().Is(ErrUserRouteExpired));
}

TEST_F(RecordVerifierTest, GroupRelaySetsNeedTheGroupAuthority) {
  GroupRelaySetRecord set = RelaySet(owner_, RandomGroupID(), 2, home_);
  DHTRecord record =
      PrepareGroupRelaySetWithLeaseState(kBG, std::nullopt, owner_.ServerPub(), set, RouteOptions()).value();
  // The set itself is valid, as the accepted case below shows. The refusal comes only from the
  // fixture's verifier having no authority.
  auto st = verifier_.VerifyDHTRecord(kBG, record, At(kNow));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "group relay authority resolver is unavailable for GroupRelaySetRecordV1");
  EXPECT_TRUE(st.error().Is(ErrGroupRelayAuthorityUnavailable));

  ProtocolDHTRecordVerifier withOwner(TestPolicy(), std::make_shared<FixedOwner>(owner_.ServerPub()));
  EXPECT_EQ(Verify(record, kNow, &withOwner), "");
  // A set validly signed by a former owner is refused once ownership moved.
  unsea::SigningIdentity next = NewIdentity();
  ProtocolDHTRecordVerifier moved(TestPolicy(), std::make_shared<FixedOwner>(next.ServerPub()));
  EXPECT_EQ(Verify(record, kNow, &moved), "DHT group relay publisher does not match current group owner");
  // An owner that is not a key at all must give its own error and not be reported as a publisher
  // mismatch.
  ProtocolDHTRecordVerifier broken(TestPolicy(), std::make_shared<FixedOwner>("nope"));
  EXPECT_EQ(Verify(record, kNow, &broken), "current group owner is invalid");
}

TEST_F(RecordVerifierTest, HostLookupsAreBoundedAndShared) {
  auto resolver = std::make_shared<CountingResolver>();
  base::http::EndpointPolicy policy;
  // The counting resolver sits beneath the cache, so `calls` grows only when a name is not
  // answered from there.
  policy.resolver = resolver;
  ProtocolDHTRecordVerifier verifier(policy);
  // The host count is part of each name, as in r0-64 and r0-65, so records of different sizes
  // share no names and cannot profit from each other's cached answers.
  auto routeOf = [&](int hosts) {
    std::vector<UserRelayMailbox> boxes;
    for (int i = 0; i < hosts; ++i) {
      boxes.push_back(
          Mailbox(NewIdentity(), "r" + std::to_string(i) + "-" + std::to_string(hosts) + ".example.com", kNow + kHour));
    }
    auto r = Route(owner_, 1, boxes);
    Sign(r, owner_);
    // Built with RouteOptions and not with `policy`, so preparing a record leaves the counter
    // alone.
    return PrepareUserRelayRoute(kBG, r, RouteOptions()).value();
  };
  // Exactly 64 distinct names: the largest record that the budget allows.
  const DHTRecord fits = routeOf(static_cast<int>(kMaxVerificationHostLookups));
  EXPECT_EQ(Verify(fits, kNow, &verifier), "");
  EXPECT_EQ(resolver->calls.load(), static_cast<int>(kMaxVerificationHostLookups));
  // A second verification finds every name answered already.
  EXPECT_EQ(Verify(fits, kNow, &verifier), "");
  EXPECT_EQ(resolver->calls.load(), static_cast<int>(kMaxVerificationHostLookups));

  // One record gets one verdict: names already answered still count, so a
  // record over the budget fails the second time as it did the first.
  const DHTRecord tooMany = routeOf(static_cast<int>(kMaxVerificationHostLookups) + 1);
  for (int i = 0; i < 2; ++i) {
    const std::string over = Verify(tooMany, kNow, &verifier);
    // Searches for the message instead of comparing the whole text, so context added around the
    // budget error does not matter.
    EXPECT_NE(over.find("DHT record verification exceeds its relay host lookup budget"), std::string::npos)
        << i << ": " << over;
  }
}

}  // namespace
}  // namespace qel::mesh::dht
