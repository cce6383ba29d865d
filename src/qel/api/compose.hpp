#pragma once

// The hub's composers, one per family, called in this order: each builds
// its family's components over the composition context and what the
// families before it handed on, and does its family's wiring between
// components in one place. The hub concatenates their lists.
//
//   core       client-IP statistics, client challenges and sessions, the
//              authentication-failure guard; at the end the retention
//              janitor, over what the others keep (compose_core.cpp)
//   mesh       the mesh runtime and endpoint policy, catalog, peer sessions,
//              renewal, the direct client, DHT, catalog synchronisation,
//              discovery and status
//              (compose_mesh.cpp)
//   messaging  the event log and mailboxes with the push outbox, envelope
//              delivery between relays into them, and user identities
//              (compose_messaging.cpp)
//   Group V2   its runtime and client routes (compose_groupv2.cpp)

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "qel/api/composition.hpp"
#include "qel/api/server.hpp"
#include "qel/auth/session_store.hpp"
#include "qel/base/error.hpp"
#include "qel/core/client_ip_stats.hpp"
#include "qel/groupv2/control/authority_store.hpp"
#include "qel/groupv2/home/inbox_transport_key_store.hpp"
#include "qel/groupv2/runtime/group_v2_runtime.hpp"
#include "qel/mesh/catalog/catalog_component.hpp"
#include "qel/mesh/delivery/delivery_component.hpp"
#include "qel/mesh/dht/dht_component.hpp"
#include "qel/mesh/mesh_component.hpp"
#include "qel/mesh/peers/peers_component.hpp"
#include "qel/mesh/transport/transport_component.hpp"
#include "qel/messaging/messaging_component.hpp"

namespace qel::api {

struct CoreSettings {
  std::chrono::nanoseconds challengeTTL{};
  std::chrono::nanoseconds authFailWindow{};
  std::chrono::nanoseconds banDuration{};
  int64_t banThreshold = 0;
};

struct CoreFamily {
  ComponentList components;
  const core::IPUserTracker* ipUsers = nullptr;
  auth::SessionStore* sessions = nullptr;
};

// Sets ctx.authFails.
base::Result<CoreFamily> ComposeCore(CompositionContext& ctx, const CoreSettings& settings);

struct MeshFamily {
  ComponentList components;
  const mesh::MeshComponent* mesh = nullptr;
  const mesh::CatalogComponent* catalog = nullptr;  // null without a catalog
  const mesh::PeersComponent* peers = nullptr;
  mesh::transport::TransportComponent* transport = nullptr;
  mesh::dht::DHTComponent* dht = nullptr;
  // Group authority records, shared by the DHT and Group V2; null with
  // Group V2 off.
  std::shared_ptr<groupv2::AuthorityStore> groupAuthority;
};

// Resolves the mesh settings in ctx.meshConfig and sets ctx.endpointPolicy,
// ctx.peerHealth, ctx.peerAuth and ctx.startedAt.
base::Result<MeshFamily> ComposeMesh(CompositionContext& ctx, const CoreFamily& core,
                                     std::shared_ptr<const base::http::IPResolver> resolver);

struct MessagingFamily {
  ComponentList components;
  messaging::MessagingComponent* messaging = nullptr;
  mesh::delivery::DeliveryComponent* delivery = nullptr;
};

base::Result<MessagingFamily> ComposeMessaging(const CompositionContext& ctx, const CoreFamily& core,
                                               const MeshFamily& mesh);

// Turns the Group Home and Inbox roles off in ctx.meshConfig where flags or
// secrets do not allow them; the transport key-encryption key of an Inbox,
// when there is one. Runs before any other composer.
std::optional<groupv2::GroupTransportKEK> GateGroupV2Roles(CompositionContext& ctx, const ServerOptions& opts);

struct GroupV2Family {
  ComponentList components;
  groupv2::GroupV2Runtime* runtime = nullptr;  // null with Group V2 off
};

// Sets ctx.deviceCredentials.
base::Result<GroupV2Family> ComposeGroupV2(CompositionContext& ctx, const MeshFamily& mesh,
                                           const MessagingFamily& messaging,
                                           std::optional<groupv2::GroupTransportKEK> transportKEK);

// The retention janitor over the stores of every family; last, as it
// needs them all.
ComponentList ComposeRetention(const CompositionContext& ctx, std::chrono::nanoseconds dataRetention,
                               const MeshFamily& mesh, const GroupV2Family& groupV2);

}  // namespace qel::api
