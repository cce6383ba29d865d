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

  // F's own batch of the envelope at `seq` for the members (each under its
  // route, with a token of F's own), sealed and handed to the Inbox as its
  // Home: the Inbox's answer.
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
