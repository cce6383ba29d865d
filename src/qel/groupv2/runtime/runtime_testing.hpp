#pragma once

// Test helpers of the Group V2 runtime and routes (included by tests only).

#include <string>
#include <vector>

#include "qel/mesh/dht/dht_testing.hpp"

namespace qel::groupv2::runtimetest {

// A group delivery route of `owner` naming one Inbox at https://<host>,
// issued at kNow for an hour.
inline mesh::dht::GroupDeliveryRouteRecord DeliveryRoute(const unsea::SigningIdentity& owner, uint64_t epoch,
                                                         const unsea::SigningIdentity& inbox,
                                                         std::string host = "inbox.example.com") {
  using namespace mesh::dht::dhttest;
  mesh::dht::GroupDeliveryRouteRecord r;
  r.version = 1;
  r.ownerPub = owner.ServerPub();
  r.routeEpoch = epoch;
  r.inboxes = std::vector<mesh::dht::UserRelayMailbox>{Mailbox(inbox, host, kNow + kHour)};
  r.issuedAt = kNow;
  r.expiresAt = kNow + kHour;
  r.signature =
      owner.Sign(mesh::dht::kGroupDeliveryRouteDomain, static_cast<const mesh::dht::GroupDeliveryRoutePayload&>(r))
          .value();
  return r;
}

}  // namespace qel::groupv2::runtimetest
