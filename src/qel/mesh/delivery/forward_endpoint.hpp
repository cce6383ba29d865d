#pragma once

// The receiving end of relay-to-relay envelope delivery, the peer route
// POST /api/mesh/v1/envelopes/forward: an envelope for a mailbox here is
// stored through the mailbox routing, one for another relay is carried on
// when this relay forwards (the multi-hop forwarder and the transit guard,
// both absent otherwise). Also the problem writers of the mesh routes.
//
// This is where a peer's envelope enters the relay: it is fully validated
// here, once; the store and the multi-hop step behind take it as valid.

#include <memory>
#include <string_view>

#include "qel/base/error.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/base/http/social_guard.hpp"
#include "qel/mesh/delivery/mailbox_routing.hpp"
#include "qel/mesh/envelope.hpp"
#include "qel/mesh/outbox/multihop_forwarder.hpp"
#include "qel/mesh/outbox/transit_guard.hpp"
#include "qel/mesh/transport/relay_call.hpp"

namespace qel::mesh::delivery {

class ForwardEndpoint {
 public:
  // multihop and transit: both or neither; an empty admission admits
  // everything.
  ForwardEndpoint(std::shared_ptr<const MailboxRouting> routing,
                  std::shared_ptr<outbox::BoundedMultihopForwarder> multihop,
                  std::shared_ptr<outbox::MeshTransitGuard> transit, base::http::SocialAdmission admit);

  // Behind the peer wrapper.
  base::http::Response HandleMeshEnvelopeForward(base::http::Request& r) const;

 private:
  base::http::Response HandleMeshEnvelopeTransit(base::http::Request& r, std::string_view body,
                                                 std::string_view peerNodeID, const MeshEnvelope& envelope,
                                                 const RelayAdvertisement& local, MeshTime now) const;

  std::shared_ptr<const MailboxRouting> routing_;
  std::shared_ptr<outbox::BoundedMultihopForwarder> multihop_;
  std::shared_ptr<outbox::MeshTransitGuard> transit_;
  base::http::SocialAdmission admit_;
};

// ---- problem writers of the mesh routes ----

base::http::Response WriteMeshTransitAdmissionProblem(const base::Error& err);
base::http::Response WriteMeshMultihopProblem(const transport::ForwardResult& result);
base::http::Response WriteMeshMailboxRouteProblem(const base::Error& err);
base::http::Response WriteMeshDestinationDeliveryProblem(const base::Error& err);
base::http::Response WriteMeshDMIngressProblem(const base::Error& err);

}  // namespace qel::mesh::delivery
