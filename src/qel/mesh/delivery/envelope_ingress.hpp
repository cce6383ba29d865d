#pragma once

// Client envelope ingress, "mesh/envelopes" and "mesh/envelopes/status": a
// client hands its own relay a signed envelope for a recipient whose
// mailbox may be on other relays, and later asks what became of it. Without
// the routing parts (a relay that does not route) both answer that ingress
// is not enabled here. A client's content is fully validated here, once;
// the outbox rows and the local mailbox store behind take it as valid.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qel/base/context.hpp"
#include "qel/base/error.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/base/http/social_guard.hpp"
#include "qel/base/json/json_bind.hpp"
#include "qel/mesh/delivery/mailbox_routing.hpp"

namespace qel::mesh::delivery {

// The answer of the client ingress routes.
struct meshDMIngressResponse {
  std::string type = "mesh_ingress";
  std::string state;
  std::string envelopeId;
  uint64_t routeEpoch = 0;
  int64_t targetCount = 0;
  int64_t durableTargets = 0;
  int64_t queuedTargets = 0;
  int64_t failedTargets = 0;
};
QEL_JSON(meshDMIngressResponse, type, state, envelopeId, (routeEpoch, OmitEmpty), targetCount, durableTargets,
         queuedTargets, failedTargets)

class EnvelopeIngress {
 public:
  // An empty admission admits everything.
  EnvelopeIngress(std::shared_ptr<const MailboxRouting> routing, base::http::SocialAdmission admit);

  base::Result<MeshDMIngressOutcome> SubmitMeshDMWithQuota(const base::Context& ctx, MeshTime now,
                                                           const MeshEnvelopeContent& content,
                                                           const outbox::OutboxQuotaScope& scope) const;
  base::Result<MeshDMIngressOutcome> MeshDMDeliveryStatus(const base::Context& ctx,
                                                          const MeshEnvelopeContent& content) const;
  // POST mesh/envelopes (status false) and mesh/envelopes/status (true).
  base::http::Response HandleMeshDMIngressRequest(base::http::Request& r, std::string_view ownerPub, bool status) const;

  base::Status IngressReady() const;

 private:
  std::shared_ptr<const MailboxRouting> routing_;
  base::http::SocialAdmission admit_;
};

}  // namespace qel::mesh::delivery
