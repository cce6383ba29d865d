/*
 * These tests pin the rules for group relay leases: which credentials and renewals validate, how a
 * lease state evaluates at a given time, and how two states merge. A shared fixture holds three
 * fresh identities and a base relay set signed by the owner. Its helpers build credentials,
 * renewals and proofs against that set, then run the validators with a chosen clock value. Most
 * checks compare the exact error text, so rewording an error breaks them. Times are offsets from
 * kNow, so no check here reads the real clock.
 */
#include "qel/mesh/dht/group_relay_lease.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "qel/mesh/dht/dht_testing.hpp"

namespace qel::mesh::dht {
namespace {

using namespace dhttest;

const base::Context kBG = base::Context::Background();
// Written as a number of its own rather than taken from the header's span constant, so the
// boundary cases hold the 30 days independently.
constexpr int64_t k30Days = 2592000000;

// Success becomes the empty string, which lets a test state the expected outcome, good or bad, as
// one string.
std::string Text(const base::Status& st) { return st ? "" : st.error().Text(); }

class GroupRelayLeaseTest : public ::testing::Test {
 protected:
  // The identities must stay declared before set_: members initialize in declaration order and
  // set_ is built from all three.
  unsea::SigningIdentity owner_ = NewIdentity();
  unsea::SigningIdentity home_ = NewIdentity();
  unsea::SigningIdentity replica_ = NewIdentity();
  // Base validity: an hour from kNow.
  GroupRelaySetRecord set_ = RelaySet(owner_, RandomGroupID(), 4, home_, {Location(replica_, "replica.example.com")});

  // The default bound of ten days lies well past the base set's one hour, so an unchanged
  // credential does extend it.
  GroupRelayLeaseCredential Cred(int64_t issuedAt = kNow, int64_t maxValidUntil = kNow + 10 * kDay) {
    return Credential(owner_, set_, issuedAt, maxValidUntil);
  }
  // A null signer means home_. NewGroupRelayRenewal checks neither range nor authority, so this
  // can also build the renewals that validation must refuse.
  GroupRelayRenewal Renew(const GroupRelayLeaseCredential& c, int64_t validUntil, int64_t at = kNow,
                          const unsea::SigningIdentity* signer = nullptr) {
    return NewGroupRelayRenewal(signer ? *signer : home_, At(at), set_, c, validUntil).value();
  }
  // Leaving out both renewal and revocation gives the bare proof that NewGroupRelayLeaseState has
  // to reject.
  GroupRelayLeaseProof Proof(const GroupRelayLeaseCredential& c, std::optional<GroupRelayRenewal> r,
                             std::optional<GroupRelayLeaseRevocation> v = std::nullopt) {
    return GroupRelayLeaseProof{c, std::move(r), std::move(v)};
  }
  std::string CheckCredential(const GroupRelayLeaseCredential& c, bool requireUnexpired = false, int64_t nowMs = kNow) {
    return Text(ValidateGroupRelayLeaseCredential(kBG, owner_.ServerPub(), At(nowMs), {}, requireUnexpired, set_, c,
                                                  TestPolicy()));
  }
  // Only the clock varies between calls, so one state can be evaluated before and after its
  // renewals run out.
  base::Result<GroupRelayLeaseEvaluation> Evaluate(const GroupRelayLeaseState& state, int64_t nowMs = kNow) {
    return ValidateGroupRelayLeaseState(kBG, state, owner_.ServerPub(), set_, RouteOptions(nowMs));
  }
};

// Starts each case from a valid credential and breaks one rule, so the error text shows which
// check fired.
TEST_F(GroupRelayLeaseTest, CredentialRules) {
  struct Case {
    std::string name;
    std::function<void(GroupRelayLeaseCredential&)> change;
    std::string want;
  };
  // Cases that move the bound set maxValidUntil and expiresAt together, because the two must be
  // equal; changing expiresAt alone is the "inconsistent bound" case. An issue time plus
  // 2592000000 ms passes, and one millisecond more fails.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"30 days exactly", [](auto& c) { c.maxValidUntil = c.expiresAt = c.issuedAt + k30Days; }, ""},
      {"30 days and a millisecond", [](auto& c) { c.maxValidUntil = c.expiresAt = c.issuedAt + k30Days + 1; },
       "group relay lease credential exceeds the 30-day authorization boundary"},
      {"does not extend", [this](auto& c) { c.maxValidUntil = c.expiresAt = set_.validUntil; },
       "group relay lease credential does not extend the base record"},
      {"null replica list", [](auto& c) { c.replicaNodeIds.reset(); },
       "group relay lease credential attempts to change relay authority"},
      {"other epoch", [](auto& c) { c.relayEpoch = 5; },
       "group relay lease credential attempts to change relay authority"},
      {"inconsistent bound", [](auto& c) { c.expiresAt -= 1; },
       "group relay lease credential has an inconsistent authorization bound"},
      {"future", [](auto& c) { c.issuedAt = kNow + 300001; },
       "group relay lease credential issuedAt is too far in the future"},
      {"upper-case hash", [](auto& c) { c.baseRecordHash = std::string(64, 'A'); },
       "group relay lease credential is not canonically encoded"},
      {"bad hash", [](auto& c) { c.previousStateHeadHash = "x"; },
       "group relay lease previousStateHeadHash must be lowercase SHA-256 hex"},
      {"owner", [](auto& c) { c.ownerPub = "x"; }, "invalid group relay lease ownerPub"},
      {"replica is the primary", [](auto& c) { c.replicaNodeIds->push_back(c.primaryNodeId); },
       "group relay lease contains duplicate relay nodeIds"},
      {"version", [](auto& c) { c.version = 2; }, "unsupported group relay lease credential version"},
  };
  for (const auto& c : cases) {
    GroupRelayLeaseCredential cred = Cred();
    c.change(cred);
    // Signing comes after the change, so the signature fits the altered fields and the rule under
    // test is what refuses them.
    SignCredential(cred, owner_);
    EXPECT_EQ(CheckCredential(cred), c.want) << c.name;
  }
  GroupRelayLeaseCredential tampered = Cred();
  // Both bounds move by one millisecond, staying equal and far below 30 days, but the credential
  // is not signed again. Only the signature is left to fail.
  tampered.maxValidUntil = tampered.expiresAt = tampered.maxValidUntil + 1;
  EXPECT_EQ(CheckCredential(tampered), "invalid group relay lease credential signature");
  // One leading space is enough to refuse the owner key: it is compared as given, not trimmed.
  EXPECT_EQ(Text(ValidateGroupRelayLeaseCredential(kBG, " " + owner_.ServerPub(), At(kNow), {}, false, set_, Cred(),
                                                   TestPolicy())),
            "group relay lease credential owner does not match current authority");
}

TEST_F(GroupRelayLeaseTest, AuthorizationInstantAndExpiry) {
  // Issued after the base set's validity: judged at its last millisecond.
  EXPECT_EQ(CheckCredential(Cred(set_.validUntil + 5, set_.validUntil + kDay), false, set_.validUntil + 5), "");
  // Expired credentials pass unless the caller needs an unexpired one;
  // then the later checks are skipped.
  GroupRelayLeaseCredential c = Cred(kNow, kNow + 2 * kHour);
  // The credential ended at two hours and is judged at three; with requireUnexpired false it still
  // validates.
  EXPECT_EQ(CheckCredential(c, false, kNow + 3 * kHour), "");
  // Judged exactly at expiresAt, the credential already counts as expired, so the last usable
  // instant is one millisecond earlier.
  auto expired =
      ValidateGroupRelayLeaseCredential(kBG, owner_.ServerPub(), At(kNow + 2 * kHour), {}, true, set_, c, TestPolicy());
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Is(ErrGroupRelayLeaseExpired));
  // The expiry error still comes back with an unreadable signature, which pins the order: expiry
  // is decided before the signature is looked at.
  c.signature = "broken";
  EXPECT_TRUE(
      ValidateGroupRelayLeaseCredential(kBG, owner_.ServerPub(), At(kNow + 2 * kHour), {}, true, set_, c, TestPolicy())
          .error()
          .Is(ErrGroupRelayLeaseExpired));

  // The credential is issued at kNow for an hour and signed by the right owner, so the refusal
  // comes from the base set built with the trailing 0.
  GroupRelaySetRecord zero = RelaySet(owner_, set_.groupId, 4, home_, *set_.replicas, 0);
  GroupRelayLeaseCredential onZero = Credential(owner_, zero, kNow, kNow + kHour);
  EXPECT_EQ(
      Text(ValidateGroupRelayLeaseCredential(kBG, owner_.ServerPub(), At(kNow), {}, false, zero, onZero, TestPolicy())),
      "group relay lease base record has no valid authorization instant");
}

TEST_F(GroupRelayLeaseTest, RenewalRules) {
  GroupRelayLeaseCredential c = Cred();
  // Everything but the renewal is held fixed, so each result below depends on that renewal alone.
  auto check = [&](const GroupRelayRenewal& r) {
    return Text(ValidateGroupRelayRenewal(kBG, owner_.ServerPub(), At(kNow), {}, set_, c, r, TestPolicy()));
  };
  // The range excludes the base set's validUntil and includes maxValidUntil: the upper bound
  // itself passes, one millisecond more fails, and merely repeating the base validity fails too.
  EXPECT_EQ(check(Renew(c, c.maxValidUntil)), "");
  EXPECT_EQ(check(Renew(c, c.maxValidUntil + 1)),
            "group relay renewal validUntil is outside the owner-authorized range");
  EXPECT_EQ(check(Renew(c, set_.validUntil)), "group relay renewal validUntil is outside the owner-authorized range");
  // The signer is a genuine replica of the set, yet only the primary may renew.
  EXPECT_EQ(check(Renew(c, kNow + kDay, kNow, &replica_)), "group relay renewal attempts to change relay authority");
  // The credential was issued at kNow, so a renewal dated one millisecond before it is refused.
  EXPECT_EQ(check(Renew(c, kNow + kDay, kNow - 1)), "group relay renewal timestamp is outside the credential window");
  EXPECT_EQ(check(Renew(c, kNow + kDay, kNow + 300001)),
            "group relay renewal timestamp is outside the credential window");
  GroupRelayRenewal forged = Renew(c, kNow + kDay);
  // The new validUntil is still well inside the credential's range, so the broken signature is the
  // only reason to refuse.
  forged.validUntil += 1;
  EXPECT_EQ(check(forged), "invalid group relay renewal signature");
}

TEST_F(GroupRelayLeaseTest, CanonicalStateAndEvaluation) {
  // The issue times differ by a millisecond so that the credentials, and with them their hashes,
  // are distinct.
  GroupRelayLeaseCredential a = Cred(kNow, kNow + 10 * kDay);
  GroupRelayLeaseCredential b = Cred(kNow - 1, kNow + 10 * kDay);
  GroupRelayLeaseCredential revoked = Cred(kNow - 2, kNow + 20 * kDay);
  // Equal validUntil: the proof of the lower credential hash reports.
  auto state =
      NewGroupRelayLeaseState({Proof(a, Renew(a, kNow + 5 * kDay)), Proof(b, Renew(b, kNow + 5 * kDay)),
                               Proof(revoked, Renew(revoked, kNow + 9 * kDay), Revocation(owner_, revoked, kNow))})
          .value();
  auto eval = Evaluate(state).value();
  EXPECT_TRUE(eval.active);
  // The revoked credential's renewal reaches nine days but is ignored, leaving the five days of
  // the other two.
  EXPECT_EQ(eval.effectiveValidUntil, kNow + 5 * kDay);
  EXPECT_EQ(eval.authorizationValidUntil, kNow + 20 * kDay);  // revoked credentials count here
  // The keys are fresh on each run, so which hash is lower is not known beforehand and has to be
  // worked out here.
  const std::string lower =
      std::min(GroupRelayLeaseCredentialHash(a).value(), GroupRelayLeaseCredentialHash(b).value());
  EXPECT_EQ(GroupRelayLeaseCredentialHash(lower == GroupRelayLeaseCredentialHash(a).value() ? a : b).value(),
            eval.renewal->credentialHash);

  // A later renewal wins; a passed renewal no longer counts.
  auto later =
      NewGroupRelayLeaseState({Proof(a, Renew(a, kNow + 5 * kDay)), Proof(b, Renew(b, kNow + 6 * kDay))}).value();
  EXPECT_EQ(Evaluate(later).value().effectiveValidUntil, kNow + 6 * kDay);
  // After seven days both renewals, of five and six days, have passed. The evaluation succeeds but
  // falls back to the base set's validUntil and reports no renewal.
  auto passed = Evaluate(later, kNow + 7 * kDay).value();
  EXPECT_EQ(passed.effectiveValidUntil, set_.validUntil);
  EXPECT_FALSE(passed.active);
  EXPECT_FALSE(passed.renewal);

  // Canonical form: proofs out of order, a repeated credential, a bare proof.
  GroupRelayLeaseState reversed = state;
  // The three credential hashes are distinct and ascending, so reversing them is certain to break
  // the canonical order.
  std::reverse(reversed.proofs.begin(), reversed.proofs.end());
  EXPECT_EQ(Evaluate(reversed).error().Text(), "group relay lease state is not canonically encoded");
  // The same credential is refused twice even though the renewals differ; combining renewals is
  // left to the merge.
  EXPECT_EQ(
      NewGroupRelayLeaseState({Proof(a, Renew(a, kNow + kDay)), Proof(a, Renew(a, kNow + 2 * kDay))}).error().Text(),
      "group relay lease state contains a duplicate credential");
  EXPECT_EQ(NewGroupRelayLeaseState({Proof(a, std::nullopt)}).error().Text(),
            "group relay lease proof requires a renewal or revocation");
  EXPECT_EQ(NewGroupRelayLeaseState({}).error().Text(), "group relay lease state proof count is invalid");
}

TEST_F(GroupRelayLeaseTest, MergeIsIndependentOfOrder) {
  GroupRelayLeaseCredential a = Cred(kNow, kNow + 10 * kDay);
  GroupRelayLeaseCredential b = Cred(kNow - 1, kNow + 10 * kDay);
  // Both states carry credential a with different renewals and revocations, while b is only in the
  // second. The merge must therefore both combine a proof and add one.
  auto ten = NewGroupRelayLeaseState({Proof(a, Renew(a, kNow + 10 * kHour), Revocation(owner_, a, kNow + 2))}).value();
  auto eleven = NewGroupRelayLeaseState({Proof(a, Renew(a, kNow + 11 * kHour), Revocation(owner_, a, kNow + 1)),
                                         Proof(b, Renew(b, kNow + kDay))})
                    .value();
  auto ab = MergeGroupRelayLeaseStates(ten, eleven).value();
  auto ba = MergeGroupRelayLeaseStates(eleven, ten).value();
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  ASSERT_EQ(ab->proofs.size(), 2u);
  for (const auto& p : ab->proofs) {
    // Proofs are sorted by hash, so a is recognized by its issue time and not by its position.
    if (p.credential.issuedAt != kNow) continue;
    EXPECT_EQ(p.renewal->validUntil, kNow + 11 * kHour);  // the later renewal
    EXPECT_EQ(p.revocation->revokedAt, kNow + 1);         // the earlier revocation
  }
  EXPECT_EQ(MergeGroupRelayLeaseStates(ten, std::nullopt).value(), ten);
  // Merging two absent states succeeds; what is empty is the optional inside the result.
  EXPECT_FALSE(MergeGroupRelayLeaseStates(std::nullopt, std::nullopt).value());

  // The merge refuses an unsorted input instead of sorting it.
  GroupRelayLeaseState reversed = *ab;
  std::reverse(reversed.proofs.begin(), reversed.proofs.end());
  EXPECT_EQ(MergeGroupRelayLeaseStates(reversed, ten).error().Text(),
            "cannot merge a non-canonical group relay lease state");

  // 16 distinct credentials fit; a 17th does not.
  std::vector<GroupRelayLeaseProof> first, second;
  for (int i = 0; i < 17; ++i) {
    // The first nine credentials go to one state and the other eight to the second. Each state
    // alone is under the limit of 16, so only their union of 17 can exceed it.
    GroupRelayLeaseCredential c = Cred(kNow - 10 - i, kNow + 10 * kDay);
    (i < 9 ? first : second).push_back(Proof(c, Renew(c, kNow + kDay)));
  }
  auto s1 = NewGroupRelayLeaseState(first).value();
  auto s2 = NewGroupRelayLeaseState(second).value();
  EXPECT_EQ(MergeGroupRelayLeaseStates(s1, s2).error().Text(),
            "merged group relay lease state exceeds the proof limit");
  // Dropping one proof leaves 9 + 7 = 16, exactly the limit.
  second.pop_back();
  EXPECT_EQ(MergeGroupRelayLeaseStates(s1, NewGroupRelayLeaseState(second).value()).value()->proofs.size(), 16u);
}

}  // namespace
}  // namespace qel::mesh::dht
