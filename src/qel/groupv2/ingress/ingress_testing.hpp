/*
 * Scripted objects let a test drive the ingress through its interfaces without a network or a
 * database. A test fills the public fields, hands the fakes over, and reads back the counters and
 * paths they record. The member homes keep what they are given, so a binding made by one call is
 * seen by the next. Nothing here locks, so a fake belongs to one thread at a time.
 */
#pragma once

// Fakes of the neighbours of the submission ingress (included by tests
// only): a relay-set resolver with one answer, credentials from a list, a
// Home intake that answers a repeat as a duplicate, an advertisement
// resolver and a peer with one scripted answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qel/groupv2/home/home_testing.hpp"
#include "qel/groupv2/ingress/group_ingress_service.hpp"
#include "qel/groupv2/membership/membership_errors.hpp"
#include "qel/mesh/dht/routing_table.hpp"

namespace qel::groupv2::ingresstest {

// A transit routing table in which every peer is closer, in the order given.
struct FixedTable final : mesh::dht::MultihopRoutingTable {
  // The string arguments, the int and the time are ignored: the answer depends on `peers` and
  // `excluded` alone, and is empty once all peers are excluded.
  base::Result<std::vector<mesh::dht::RoutingPeer>> CloserHealthyAt(std::string_view, std::string_view, int,
                                                                    const std::vector<std::string>& excluded,
                                                                    mesh::MeshTime) const override {
    std::vector<mesh::dht::RoutingPeer> out;
    for (const auto& id : peers) {
      if (std::find(excluded.begin(), excluded.end(), id) == excluded.end()) out.push_back({id, "", 1, 0, 0, true, ""});
    }
    return out;
  }
  bool SetHealthAt(std::string_view, bool, int64_t, mesh::MeshTime) override { return true; }
  std::vector<std::string> peers;
};

using base::Error;
using hometest::kNow;
using mesh::dht::GroupRelaySetRecord;

struct FakeRelaySets final : GroupIngressRelaySets {
  base::Result<GroupRelaySetResolution> Resolve(const base::Context&, std::string_view,
                                                const std::optional<GroupRelaySetRecord>&, mesh::MeshTime) override {
    if (failure) return base::Fail(*failure);
    return GroupRelaySetResolution{record, std::string(64, 'e'), 0, {}, {}};
  }
  GroupRelaySetRecord record;
  std::optional<Error> failure;
};

struct FakeAdvertisements final : mesh::outbox::AdvertisementResolver {
  base::Result<std::optional<mesh::RelayAdvertisement>> ResolveAdvertisement(
      const base::Context&, const mesh::outbox::AdvertisementResolutionRequest&) override {
    // An unset ad is a success with no value, which a caller must tell apart from an error; this
    // fake has no way to fail.
    return ad;
  }
  std::optional<mesh::RelayAdvertisement> ad;
};

struct FakePeer final : GroupIngressHomePeer {
  mesh::transport::AuthenticatedJSONOutcome PostAuthenticatedJSON(const base::Context&,
                                                                  const mesh::transport::ForwardTarget&,
                                                                  std::string_view path, std::string_view,
                                                                  int64_t) override {
    ++calls;
    lastPath = std::string(path);
    paths.push_back(lastPath);
    // A path scripted with answers A and B gives A on the first call and B on the second and later
    // ones. Its list must hold at least one answer, because front() is taken without a check.
    if (auto it = byPath.find(lastPath); it != byPath.end()) {
      auto answer = it->second.front();
      if (it->second.size() > 1) it->second.erase(it->second.begin());
      return answer;
    }
    return outcome;
  }
  mesh::transport::AuthenticatedJSONOutcome outcome;
  // Answers of one path in turn (the last one repeats); other paths get
  // `outcome`.
  std::map<std::string, std::vector<mesh::transport::AuthenticatedJSONOutcome>> byPath;
  std::string lastPath;
  std::vector<std::string> paths;
  int calls = 0;
};

// Member Homes by member, as the store answers them.
struct FakeMemberHomes final : GroupMemberHomes {
  base::Result<std::optional<GroupMemberHome>> Get(const base::Context&, std::string_view,
                                                   std::string_view member) override {
    auto it = homes.find(std::string(member));
    if (it == homes.end()) return std::optional<GroupMemberHome>();
    return std::optional<GroupMemberHome>(it->second);
  }
  base::Status BindMember(const base::Context&, std::string_view, std::string_view member,
                          const mesh::dht::RelayLocation& home, const std::optional<GroupRelaySetRecord>& set,
                          int64_t now) override {
    auto& held = homes[std::string(member)];
    // Must be worked out before `held` is overwritten below.
    const bool same = held.home.nodeId == home.nodeId && held.source == GroupMemberHomeSource::kMember;
    // A given set wins. Without one, the old set survives when a member's own binding to the same
    // node is repeated: bound to A with set S, a second bind to A keeps S, while a bind to B drops
    // it.
    held = GroupMemberHome{home, set ? set : same ? held.relaySet : std::nullopt, GroupMemberHomeSource::kMember, now};
    return base::Ok();
  }
  base::Status KeepRelaySet(const base::Context&, std::string_view, std::string_view member,
                            const GroupRelaySetRecord& set, int64_t) override {
    auto it = homes.find(std::string(member));
    // The set is kept when its primary is the node the member is bound to. A set for another node,
    // or for an unknown member, is ignored and the call still succeeds.
    if (it != homes.end() && it->second.home.nodeId == set.primary.nodeId) it->second.relaySet = set;
    return base::Ok();
  }
  std::map<std::string, GroupMemberHome> homes;
};

struct FakeCredentials final : GroupIngressCredentials {
  base::Result<CurrentDeviceCredentialRecord> GetCurrent(const base::Context&, std::string_view ownerPub,
                                                         std::string_view deviceID, mesh::MeshTime) override {
    for (const auto& c : credentials) {
      // The time is not looked at, so an expired credential in the list is still returned. The
      // first match wins.
      if (c.ownerPub == ownerPub && c.deviceId == deviceID) return CurrentDeviceCredentialRecord{c, "h"};
    }
    return base::Fail(ErrDeviceCredentialRevoked);
  }
  std::vector<DeviceCredentialRecord> credentials;
};

// The Home's door in this process.
struct FakeIntake final : GroupIngressHomeIntake {
  base::Result<GroupHomeAcceptance> Accept(const base::Context&, const GroupApplicationEnvelope& e,
                                           const GroupRelaySetResolution& resolved, mesh::MeshTime) override {
    // Counted before the failure check, so a failed call uses up the accepted answer: fail once,
    // clear `failure`, and the next call is a duplicate. The count decides, not the envelope, so a
    // different second envelope is a duplicate too.
    ++calls;
    if (failure) return base::Fail(*failure);
    // The Home answers a repeat as a duplicate with the same sequence.
    return GroupHomeAcceptance{
        {calls == 1 ? ApplicationAcceptDisposition::kAccepted : ApplicationAcceptDisposition::kDuplicate, 7, e,
         kNow - 100},
        resolved.record};
  }
  std::optional<Error> failure;
  int calls = 0;
};

}  // namespace qel::groupv2::ingresstest
