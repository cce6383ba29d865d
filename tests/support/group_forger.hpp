#pragma once

// F, a relay outside every group, for end-to-end tests and load drivers: a
// key of its own, an advertisement signed with it at an address where
// nothing answers, and a direct client through which it reads what any
// peer may read (a member's delivery route, an Inbox's transport key) and
// hands an Inbox batches it signed as their Home.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/base/error.hpp"
#include "qel/base/http/endpoint_policy.hpp"
#include "qel/groupv2/home/application_envelope.hpp"
#include "qel/groupv2/home/delivery_batch.hpp"
#include "qel/groupv2/home/inbox_transport_key.hpp"
#include "qel/mesh/dht/dht_record.hpp"
#include "qel/mesh/transport/direct_client.hpp"
#include "support/group_client.hpp"

namespace qel::testsupport::groupclient {

struct Forger {
  unsea::SigningIdentity key;
  mesh::RelayAdvertisement ad;
  std::shared_ptr<mesh::transport::DirectClient> direct;
  RelayRef ref;

  // F at `url` (where nothing needs to answer), calling under `policy`.
  static Forger Make(const std::string& url, RelayAddress address, const base::http::EndpointPolicy& policy);

  // The member's current group delivery route, as the Inbox relay at `to`
  // gives any peer; none with the failure in `err`.
  std::optional<mesh::dht::DHTRecord> Route(const mesh::transport::ForwardTarget& to, const GroupUser& member,
                                            std::optional<base::Error>* err) const;
  // The Inbox's transport key; none with the failure in `err`.
  std::optional<groupv2::GroupInboxTransportKey> TransportKey(const mesh::transport::ForwardTarget& to,
                                                              std::optional<base::Error>* err) const;

  // F's own batch of the envelope at `seq` for the members, each under its
  // route, with the given token or else one of F's own, and with its own
  // device or else `devices` devices of F's naming ("d0", "d1", ...).
  groupv2::GroupDeliveryBatch Sign(const mesh::transport::ForwardTarget& to,
                                   const std::vector<std::pair<const GroupUser*, mesh::dht::DHTRecord>>& members,
                                   const groupv2::GroupApplicationEnvelope& e, uint64_t seq, uint64_t controlSeq,
                                   const GroupUser& sender, const std::vector<std::string>& tokens = {},
                                   int devices = 0) const;
  // The batch sealed to the Inbox's key and handed over as its Home: the
  // Inbox's answer. Handing the same batch again is a Home's retry.
  mesh::transport::AuthenticatedJSONOutcome Send(const mesh::transport::ForwardTarget& to,
                                                 const groupv2::GroupInboxTransportKey& transport,
                                                 const groupv2::GroupDeliveryBatch& batch) const;
  // The same in two steps: the sealed batch's JSON, and handing it over.
  std::string Seal(const groupv2::GroupInboxTransportKey& transport, const groupv2::GroupDeliveryBatch& batch) const;
  mesh::transport::AuthenticatedJSONOutcome Post(const mesh::transport::ForwardTarget& to,
                                                 const std::string& sealed) const;

  // Sign, then Send.
  mesh::transport::AuthenticatedJSONOutcome Hand(
      const mesh::transport::ForwardTarget& to, const groupv2::GroupInboxTransportKey& transport,
      const std::vector<std::pair<const GroupUser*, mesh::dht::DHTRecord>>& members,
      const groupv2::GroupApplicationEnvelope& e, uint64_t seq, uint64_t controlSeq, const GroupUser& sender) const;

  // The same for one member at the Inbox relay `inbox`, its route and the
  // key read first.
  mesh::transport::AuthenticatedJSONOutcome Deliver(const mesh::RelayAdvertisement& inbox, const GroupUser& member,
                                                    const groupv2::GroupApplicationEnvelope& e, uint64_t seq,
                                                    uint64_t controlSeq, const GroupUser& sender) const;
};

}  // namespace qel::testsupport::groupclient
