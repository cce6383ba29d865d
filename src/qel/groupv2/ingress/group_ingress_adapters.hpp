/*
 * Lets code written against narrow interfaces run on the concrete resolver, stores, intake and
 * client. An adapter takes shared ownership of its neighbour at construction and holds no other
 * state, so the neighbour lives at least as long as the adapter. Construction does not fail on a
 * null pointer; the call itself reports it.
 */
#pragma once

// The real neighbours of the submission ingress behind its one-operation
// interfaces: the relay-set resolver, the device credential store, the
// Home's intake, the direct client and the Inbox's transport keys.
// Each holds its neighbour and forwards the one call unchanged.

#include <memory>

#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/home/home_delivery_errors.hpp"
#include "qel/groupv2/home/home_intake.hpp"
#include "qel/groupv2/home/inbox_transport_key_store.hpp"
#include "qel/groupv2/ingress/group_ingress_service.hpp"
#include "qel/groupv2/ingress/group_transit_targets.hpp"

namespace qel::groupv2 {

// The ingress turns to this only when the member's Home is this relay or no Home is known for the
// member. For a remote Home it uses a set it already holds or asks that Home.
class GroupIngressResolverRelaySets final : public GroupIngressRelaySets {
 public:
  explicit GroupIngressResolverRelaySets(std::shared_ptr<GroupRelaySetResolver> resolver)
      : resolver_(std::move(resolver)) {}
  base::Result<GroupRelaySetResolution> Resolve(const base::Context& ctx, std::string_view groupID,
                                                const std::optional<mesh::dht::GroupRelaySetRecord>& hint,
                                                mesh::MeshTime now) override;

 private:
  std::shared_ptr<GroupRelaySetResolver> resolver_;
};

// Holds the store as const: the ingress reads the sender's current credential to check an envelope
// and changes nothing there.
class GroupIngressStoreCredentials final : public GroupIngressCredentials {
 public:
  explicit GroupIngressStoreCredentials(std::shared_ptr<const DeviceCredentialStore> store)
      : store_(std::move(store)) {}
  base::Result<CurrentDeviceCredentialRecord> GetCurrent(const base::Context& ctx, std::string_view ownerPub,
                                                         std::string_view deviceID, mesh::MeshTime now) override;

 private:
  std::shared_ptr<const DeviceCredentialStore> store_;
};

// Serves the case where the chosen Home is this relay, so the message is accepted by a direct call
// and no request is sent.
class GroupIngressLocalHome final : public GroupIngressHomeIntake {
 public:
  explicit GroupIngressLocalHome(std::shared_ptr<GroupHomeIntake> home) : home_(std::move(home)) {}
  base::Result<GroupHomeAcceptance> Accept(const base::Context& ctx, const GroupApplicationEnvelope& envelope,
                                           const GroupRelaySetResolution& resolved, mesh::MeshTime now) override;

 private:
  std::shared_ptr<GroupHomeIntake> home_;
};

// Carries both kinds of request the ingress makes to a remote Home: posting a submission and
// asking for the Home's relay sets. The caller chooses the answer limit for each.
class GroupIngressDirectPeer final : public GroupIngressHomePeer {
 public:
  explicit GroupIngressDirectPeer(std::shared_ptr<mesh::transport::DirectClient> client) : client_(std::move(client)) {}
  mesh::transport::AuthenticatedJSONOutcome PostAuthenticatedJSON(const base::Context& ctx,
                                                                  const mesh::transport::ForwardTarget& target,
                                                                  std::string_view path, std::string_view body,
                                                                  int64_t answerLimit) override;

 private:
  std::shared_ptr<mesh::transport::DirectClient> client_;
};

// Belongs to the transit side; the ingress service itself does not take it.
class GroupTransitStoreTransportKeys final : public GroupTransitTransportKeys {
 public:
  explicit GroupTransitStoreTransportKeys(std::shared_ptr<GroupInboxTransportKeyStore> store)
      : store_(std::move(store)) {}
  base::Result<GroupInboxTransportKey> Current(const base::Context& ctx, mesh::MeshTime now) override;

 private:
  std::shared_ptr<GroupInboxTransportKeyStore> store_;
};

}  // namespace qel::groupv2
