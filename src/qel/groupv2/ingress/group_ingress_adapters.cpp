/*
 * Passes each interface call on to the object the adapter holds, with the arguments and the answer
 * untouched. The constructors accept a null pointer, so each method tests its own before use and
 * turns a missing neighbour into a coded failure instead of a crash.
 */
#include "qel/groupv2/ingress/group_ingress_adapters.hpp"

namespace qel::groupv2 {

base::Result<GroupRelaySetResolution> GroupIngressResolverRelaySets::Resolve(
    const base::Context& ctx, std::string_view groupID, const std::optional<mesh::dht::GroupRelaySetRecord>& hint,
    mesh::MeshTime now) {
  // Answers with the resolver's own identity, while the credential and key adapters below use the
  // ingress one; a caller that tests identities can tell them apart.
  if (!resolver_) return base::Fail(ErrResolverNotInitialized);
  return resolver_->Resolve(ctx, groupID, hint, now);
}

base::Result<CurrentDeviceCredentialRecord> GroupIngressStoreCredentials::GetCurrent(const base::Context& ctx,
                                                                                     std::string_view ownerPub,
                                                                                     std::string_view deviceID,
                                                                                     mesh::MeshTime now) {
  if (!store_) return base::Fail(ErrGroupIngressNotInitialized);
  return store_->GetCurrent(ctx, ownerPub, deviceID, now);
}

base::Result<GroupHomeAcceptance> GroupIngressLocalHome::Accept(const base::Context& ctx,
                                                                const GroupApplicationEnvelope& envelope,
                                                                const GroupRelaySetResolution& resolved,
                                                                mesh::MeshTime now) {
  if (!home_) return base::Fail(ErrApplicationStoreNotInitialized);
  return home_->Accept(ctx, envelope, resolved, now);
}

mesh::transport::AuthenticatedJSONOutcome GroupIngressDirectPeer::PostAuthenticatedJSON(
    const base::Context& ctx, const mesh::transport::ForwardTarget& target, std::string_view path,
    std::string_view body, int64_t answerLimit) {
  // The return type is no Result, so the failure travels in the outcome's error beside an empty
  // answer. Callers have to look at the error before they read the status or body.
  if (!client_) return {{}, base::Error(ErrGroupIngressNotInitialized)};
  return client_->PostAuthenticatedJSON(ctx, target, path, body, answerLimit);
}

base::Result<GroupInboxTransportKey> GroupTransitStoreTransportKeys::Current(const base::Context& ctx,
                                                                             mesh::MeshTime now) {
  if (!store_) return base::Fail(ErrGroupIngressNotInitialized);
  return store_->Current(ctx, now);
}

}  // namespace qel::groupv2
