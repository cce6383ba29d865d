#pragma once

// The Group V2 client routes under "/api/pub/{ownerPub}/groups/v2/": one
// switch that picks the handler by the path segments alone, and the
// handlers of the routes built so far (delivery-route publication, device
// credentials and revocations, group creation, control submissions, the
// Home relay lease, joins, key packages, Welcomes, leave, and the state,
// members and health views). A route whose handler is not built answers 404
// "not_found" like an unknown one. Handlers keep no state between requests.

#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "qel/base/clock.hpp"
#include "qel/base/component.hpp"
#include "qel/base/http/caller.hpp"
#include "qel/base/http/http_message.hpp"
#include "qel/base/keyed_limiter.hpp"
#include "qel/groupv2/home/group_transit_envelope.hpp"
#include "qel/groupv2/runtime/group_v2_runtime.hpp"

namespace qel::groupv2 {

class GroupV2Routes {
 public:
  struct Options {
    GroupV2Runtime* runtime = nullptr;  // null: Group V2 is not composed
    std::map<std::string, bool> features;
    base::KeyedLimiter* identityLimit = nullptr;  // the hub's identity limiter
    std::shared_ptr<const base::Clock> clock;     // null: the wall clock
  };
  explicit GroupV2Routes(Options options);

  // segments: the path after "groups/v2", empty ones kept. Every answer at
  // once (a client operation run at the Home takes this road).
  base::http::Response HandleGroupV2PubRoute(base::http::Request& r, std::string_view ownerPub,
                                             std::span<const std::string> segments) const;
  // What the server runs: the same switch, but a message submission
  // (HandleGroupV2ClientSubmission) may wait parked.
  base::http::Reply ServeGroupV2PubRoute(base::http::Request& r, std::string_view ownerPub,
                                         std::span<const std::string> segments) const;

  base::http::Response HandleGroupV2DeliveryRoutePublish(base::http::Request& r, std::string_view ownerPub) const;
  base::http::Response HandleGroupV2DeviceCredentialRoute(base::http::Request& r, std::string_view ownerPub,
                                                          std::span<const std::string> rest) const;
  base::http::Response HandleGroupV2Create(base::http::Request& r, std::string_view ownerPub,
                                           std::string_view groupId) const;
  base::http::Response HandleGroupV2Control(base::http::Request& r, std::string_view ownerPub,
                                            std::string_view groupId) const;
  base::http::Response HandleGroupV2RelayLease(base::http::Request& r, std::string_view ownerPub,
                                               std::string_view groupId) const;
  // Membership: atomic joins, key packages, Welcomes and leave.
  base::http::Response HandleGroupV2Join(base::http::Request& r, std::string_view ownerPub,
                                         std::string_view groupId) const;
  base::http::Response HandleGroupV2KeyPackages(base::http::Request& r, std::string_view ownerPub,
                                                std::string_view groupId) const;
  base::http::Response HandleGroupV2Welcome(base::http::Request& r, std::string_view ownerPub, std::string_view groupId,
                                            bool acknowledge, std::string_view keyPackageRef) const;
  base::http::Response HandleGroupV2Leave(base::http::Request& r, std::string_view ownerPub,
                                          std::string_view groupId) const;
  // The read views: state, members and health.
  base::http::Response HandleGroupV2State(base::http::Request& r, std::string_view ownerPub,
                                          std::string_view groupId) const;
  base::http::Response HandleGroupV2Members(base::http::Request& r, std::string_view ownerPub,
                                            std::string_view groupId) const;
  base::http::Response HandleGroupV2Health(base::http::Request& r, std::string_view ownerPub,
                                           std::string_view groupId) const;

  // Client delivery: {groupId}/messages, {groupId}/sync and {groupId}/acks
  // (sub is the second segment); with mayWait a submission goes by
  // HandleGroupV2ClientSubmission.
  base::http::Reply HandleGroupV2ClientRoute(base::http::Request& r, std::string_view ownerPub,
                                             std::string_view groupId, std::string_view sub, bool mayWait) const;
  // POST {groupId}/messages: when this relay is the group's Home and its
  // delivery lags, the message waits parked before the ingress takes it.
  base::http::Reply HandleGroupV2ClientSubmission(base::http::Request& r, std::string_view ownerPub,
                                                  std::string_view groupId) const;

  // Client operations: the ingress route, the home-identity check, and the
  // target's peer route.
  base::http::Response HandleGroupV2OperationIngress(base::http::Request& r, std::string_view ownerPub) const;
  base::http::Response HandleGroupV2HomeIdentity(base::http::Request& r, std::string_view ownerPub) const;
  base::http::Response HandleGroupV2OperationTarget(base::http::Request& r) const;
  // The "client_operation" kind of a Group transit envelope that ends here.
  base::http::Response HandleGroupV2TransitClientOperation(base::http::Request& r,
                                                           const GroupTransitEnvelope& envelope) const;

  // Mesh-peer routes: Home submission, Inbox transport key, batch
  // delivery, settlements and Group transit.
  // A message of a group whose delivery lags here waits parked first.
  base::http::Reply HandleGroupV2HomeSubmit(base::http::Request& r) const;
  base::http::Response HandleGroupV2InboxTransportKey(base::http::Request& r) const;
  base::http::Response HandleGroupV2InboxDeliver(base::http::Request& r) const;
  base::http::Response HandleGroupV2Settlement(base::http::Request& r) const;
  // A Home submission that ends here waits parked first when its group's
  // delivery lags.
  base::http::Reply HandleGroupV2Transit(base::http::Request& r) const;

  const Options& options() const { return o_; }
  bool Enabled(std::string_view flag) const;
  mesh::MeshTime Now() const;

 private:
  base::http::Reply RouteGroupV2Pub(base::http::Request& r, std::string_view ownerPub,
                                    std::span<const std::string> segments, bool mayWait) const;
  // Flag and control store present.
  bool ControlsAvailable() const;
  std::expected<const base::http::Identity*, base::http::Response> ReadViewOpening(const base::http::Request& r,
                                                                                   std::string_view ownerPub,
                                                                                   int unavailableStatus,
                                                                                   std::string_view unavailable) const;

  Options o_;
};

// Puts the switch behind the hub's owner dispatcher at "groups/v2".
class GroupV2RoutesComponent final : public base::Component {
 public:
  explicit GroupV2RoutesComponent(GroupV2Routes::Options options)
      : routes_(std::make_shared<GroupV2Routes>(std::move(options))) {}
  std::string_view Name() const override { return "Group V2 routes"; }
  void RegisterRoutes(base::Routes& routes) const override;
  const GroupV2Routes& routes() const { return *routes_; }

 private:
  std::shared_ptr<GroupV2Routes> routes_;
};

}  // namespace qel::groupv2
