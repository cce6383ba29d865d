#include <string>
#include <utility>

#include "qel/api/compose.hpp"
#include "qel/mesh/identity/identity_component.hpp"

namespace qel::api {

base::Result<MessagingFamily> ComposeMessaging(const CompositionContext& ctx, const CoreFamily& core,
                                               const MeshFamily& mesh) {
  MessagingFamily f;
  const config::Config& cfg = ctx.meshConfig;
  auto messaging = std::make_unique<messaging::MessagingComponent>(
      ctx.db, messaging::MessagingComponent::Options{.mailboxQuota = cfg.destinationMailboxQuota,
                                                     .servicePub = ctx.identity.pub,
                                                     .servicePriv = ctx.identity.priv,
                                                     .policy = ctx.endpointPolicy,
                                                     .admit = ctx.socialAdmission(),
                                                     .clock = ctx.clock,
                                                     .answers = ctx.answerBudget,
                                                     .userDataListMaxBytes = ctx.userDataListMaxBytes});

  // The friend-control mailbox always; envelope delivery on a relay that
  // routes, over the DHT's record store and reader and the direct client.
  mesh::delivery::DeliveryComponent::Options deliveryOptions;
  deliveryOptions.mesh = mesh.mesh->runtime();
  deliveryOptions.serverPub = ctx.identity.pub;
  deliveryOptions.serverPriv = ctx.identity.priv;
  deliveryOptions.meshConfig = cfg;
  if (mesh.catalog) deliveryOptions.catalog = mesh.catalog->store();
  deliveryOptions.peerHealth = ctx.peerHealth;
  deliveryOptions.dht = mesh.dht;
  deliveryOptions.direct = mesh.transport->directClient();
  deliveryOptions.messaging = messaging.get();
  deliveryOptions.admit = ctx.socialAdmission();
  deliveryOptions.clock = ctx.clock;
  auto delivery = QEL_TRY(mesh::delivery::DeliveryComponent::Create(ctx.db, std::move(deliveryOptions)));
  // Wiring: messaging's event route shows the friend-control items, and
  // every relay call that reaches another relay is reported to the delivery
  // runtime's observer.
  messaging->SetFriendControlItems(delivery->FriendControlItems());
  if (mesh::delivery::MeshDeliveryRuntime* rt = delivery->runtime()) {
    mesh.transport->SetPeerSuccessObserver(rt->PeerSuccessObserver());
  }

  // User identities, right after delivery, over its runtime and the DHT's.
  mesh::identity::IdentityComponent::Options identityOptions;
  identityOptions.mesh = mesh.mesh->runtime();
  identityOptions.serverPub = ctx.identity.pub;
  identityOptions.serverPriv = ctx.identity.priv;
  if (mesh.catalog) identityOptions.catalog = mesh.catalog->store();
  identityOptions.dht = mesh.dht;
  identityOptions.delivery = delivery.get();
  identityOptions.identityLimit = ctx.limiters.identityLimit.get();
  identityOptions.meshPeerLimit = ctx.limiters.meshPeerLimit.get();
  identityOptions.admit = ctx.socialAdmission();
  // Wiring: the identity routes hand out bearer sessions bound to the owner
  // from the core's session store, which outlives the identity component.
  auth::SessionStore* sessionStore = core.sessions;
  identityOptions.createSession =
      [sessionStore](const base::Context& c, std::string_view owner) -> base::Result<std::pair<std::string, int64_t>> {
    auto grant = QEL_TRY(sessionStore->CreateBound(c.Detached(), owner, "", ""));
    return std::pair{grant.token, grant.expiresAt};
  };
  identityOptions.clock = ctx.clock;
  auto identity = QEL_TRY(mesh::identity::IdentityComponent::Create(ctx.db, std::move(identityOptions)));

  f.messaging = messaging.get();
  f.delivery = delivery.get();
  f.components.Add(StartStage::kMessaging, std::move(messaging));
  f.components.Add(StartStage::kDelivery, std::move(delivery));
  f.components.Add(StartStage::kDelivery, std::move(identity));
  return f;
}

}  // namespace qel::api
