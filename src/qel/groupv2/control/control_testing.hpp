/*
 * Builds control-plane test data from fixed keys and times, so that signed content repeats between
 * runs. The builders fill in the fields first and sign last, because a signature covers the
 * payload as it stood at that moment. Control is the exception: it returns an unsigned record,
 * which the caller completes and passes to SignControl. A test that edits a signed object must
 * sign it again unless it wants a stale signature.
 */
#pragma once

// Test helpers of the Group V2 control plane (included by tests only):
// fixed key pairs, a fixed group id and time, and builders that sign
// descriptors, control records and leave requests.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/crypto/crypto.hpp"
#include "qel/groupv2/control/control_record.hpp"
#include "qel/groupv2/control/group_descriptor.hpp"
#include "qel/groupv2/control/leave_request.hpp"
#include "qel/mesh/dht/dht_testing.hpp"
#include "qel/unsea/signing.hpp"

namespace qel::groupv2::controltest {

using mesh::dht::dhttest::At;
using mesh::dht::dhttest::kHour;
using mesh::dht::dhttest::kMinute;
using mesh::dht::dhttest::kNow;
using mesh::dht::dhttest::NewIdentity;
using unsea::SigningIdentity;

// Private keys 0x11..11, 0x22..22 and 0x33..33 with their public keys.
inline SigningIdentity FixedIdentity(int which) {
  // Each row holds the public key and then the private key, the order in which they go to Create.
  // `which` indexes the table directly, so it must be 0, 1 or 2.
  static const char* const kKeys[3][2] = {
      {"AhfmF_C2RDkoJ4-WmZ5pojpPLBUr321s32bluAKC1O0.GUp968uXcS0t2jyoWqh2Wlb0X8dYWZZS8ol8ZTBuV5Q",
       "ERERERERERERERERERERERERERERERERERERERERERE"},
      {"1lqTl3yqPRsIGFL_V6eeRl8WYFdzBLrq1QXdOkhYnPM.UBheiVNy32Ih6joTdVfkc_3bZ1XwW9UHw8Uz_OnJEoU",
       "IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI"},
      {"UadYCDOJjqGxg8vXNQpAmQeMbvHB4Y6XDNdoMDXyXn0.ARBSJxKwtafP8IFoVIaYSpTmgx7axG5zYPqdg0p6gaE",
       "MzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzM"},
  };
  return SigningIdentity::Create(kKeys[which][0], kKeys[which][1]).value();
}
// The three roles use different key pairs, so a signature made by one role does not verify under
// the key of another.
inline SigningIdentity FixedOwner() { return FixedIdentity(0); }
inline SigningIdentity FixedAdmin() { return FixedIdentity(1); }
inline SigningIdentity FixedHome() { return FixedIdentity(2); }

// The 32 bytes 0x00..0x1f as base64url.
inline constexpr std::string_view kFixedGroupID = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
inline const std::string kGenesis(kGenesisStateHeadHash);

// The cast to the payload type leaves the signature list out of the signed bytes. Assigning the
// list drops earlier entries, so calling this again after an edit leaves exactly one fresh
// signature.
inline void SignDescriptor(GroupDescriptor& d, const SigningIdentity& signer) {
  d.signatures = {
      {signer.ServerPub(), signer.Sign(kGroupDescriptorDomain, static_cast<const GroupDescriptorPayload&>(d)).value()}};
}

// A genesis descriptor of `groupID` owned by `owner` with its Home at
// `homeNodeID`, signed by the owner.
inline GroupDescriptor Genesis(std::string groupID, const SigningIdentity& owner, std::string homeNodeID,
                               std::vector<std::string> admins = {}, int64_t createdAt = kNow - kMinute) {
  GroupDescriptor d;
  // ValidateGroupDescriptorAuthority accepts only version 2.
  d.version = 2;
  d.groupId = std::move(groupID);
  d.ownerPub = owner.ServerPub();
  d.adminPubs = std::move(admins);
  d.mlsCipherSuite = "MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519";
  d.relaySet.relayEpoch = 1;
  d.relaySet.primaryNodeId = std::move(homeNodeID);
  // Set to an empty list and not left unset: normalization turns an unset list into an empty one,
  // and validation rejects a payload that normalization would change.
  d.relaySet.replicaNodeIds = std::vector<std::string>{};
  d.stateHeadHash = kGenesis;
  d.createdAt = createdAt;
  // Must stay the last step, since a field set after it would not be covered by the owner's
  // signature.
  SignDescriptor(d, owner);
  return d;
}

// Signs the payload part only, so an old signature in `r` has no effect and the record can be
// signed again after a change.
inline void SignControl(GroupControlRecord& r, const SigningIdentity& actor) {
  r.signature = actor.Sign(kGroupControlRecordDomain, static_cast<const GroupControlPayload&>(r)).value();
}

// An unsigned control record; fill the action's fields, then SignControl.
inline GroupControlRecord Control(std::string groupID, uint64_t seq, std::string previousHash, std::string action,
                                  const SigningIdentity& actor, int64_t createdAt = kNow - kMinute) {
  GroupControlRecord r;
  r.version = 1;
  r.groupId = std::move(groupID);
  // The caller keeps the chain consistent: a first record takes seq 1 with kGenesis, and later
  // ones need the hash of the record before them.
  r.controlSeq = seq;
  r.previousHash = std::move(previousHash);
  r.action = std::move(action);
  r.actorPub = actor.ServerPub();
  r.createdAt = createdAt;
  return r;
}

// The commit bytes of a membership action and their hash.
inline std::string Commit(std::string_view tag) { return "mls-commit:" + std::string(tag); }

// A signed membership or device action carrying Commit(tag).
inline ControlSubmission Membership(std::string groupID, uint64_t seq, std::string previousHash, std::string action,
                                    const SigningIdentity& actor, const std::string& target,
                                    std::vector<std::string> devices, uint64_t resultingEpoch,
                                    std::string_view tag = "c") {
  ControlSubmission s;
  s.record = Control(std::move(groupID), seq, std::move(previousHash), std::move(action), actor);
  s.record.targetUserPub = target;
  s.record.targetDeviceIds = std::move(devices);
  s.mlsCommit = Commit(tag);
  // Ties the record to the commit bytes. The default tag gives "mls-commit:c"; another tag changes
  // the bytes and so the hash, which makes two otherwise equal actions distinct.
  s.record.mlsCommitHash = base::Sha256Hex(s.mlsCommit);
  s.record.resultingMlsEpoch = resultingEpoch;
  SignControl(s.record, actor);
  return s;
}

// The key in userPub and the signature come from the same identity, so the leaving user speaks for
// themselves. `joined` is set before signing and is covered as well.
inline GroupLeaveRequest LeaveRequest(std::string groupID, const SigningIdentity& user, uint64_t joined,
                                      int64_t createdAt = kNow - kMinute) {
  GroupLeaveRequest r;
  r.version = 1;
  r.groupId = std::move(groupID);
  r.userPub = user.ServerPub();
  r.joinedControlSeq = joined;
  r.createdAt = createdAt;
  r.signature = user.Sign(kGroupLeaveRequestDomain, static_cast<const GroupLeavePayload&>(r)).value();
  return r;
}

// Success gives an empty string, so comparing with "" checks for success and prints the error text
// when the check fails.
inline std::string Text(const base::Status& st) { return st ? "" : st.error().Text(); }
template <class T>
std::string Text(const base::Result<T>& r) {
  return r ? "" : r.error().Text();
}

}  // namespace qel::groupv2::controltest
