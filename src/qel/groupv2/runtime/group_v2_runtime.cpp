#include "qel/groupv2/runtime/group_v2_runtime.hpp"

#include <utility>

#include "qel/config/feature_flags.hpp"
#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/group_errors.hpp"
#include "qel/mesh/dht/group_records.hpp"

namespace qel::groupv2 {

using base::Error;
using mesh::MeshTime;
using mesh::dht::DHTRecordWriteDisposition;
using namespace std::chrono_literals;

namespace {

constexpr auto kGroupClockSkew = 5min;

bool flagOn(const std::map<std::string, bool>& features, std::string_view id) {
  auto it = features.find(std::string(id));
  return it != features.end() && it->second;
}

mesh::dht::RouteValidationOptions validationAt(MeshTime now, const base::http::EndpointPolicy& policy) {
  mesh::dht::RouteValidationOptions v;
  v.Now = now;
  v.EndpointPolicy = policy;
  return v;
}

}  // namespace

base::Result<std::unique_ptr<GroupV2Runtime>> GroupV2Runtime::Create(Options o) {
  if (!flagOn(o.features, config::FlagGroupV2Enabled) || !o.db) return std::unique_ptr<GroupV2Runtime>();
  std::unique_ptr<GroupV2Runtime> rt(new GroupV2Runtime());
  rt->clock_ = o.clock ? o.clock : base::DefaultClock();
  rt->identity_ =
      QEL_TRY(unsea::SigningIdentity::Create(o.serverPub, o.serverPriv), "initialize Group V2 service identity");
  rt->endpointPolicy_ = o.endpointPolicy;
  rt->records_ = o.records ? o.records : std::make_shared<mesh::dht::RecordStore>(o.db, rt->clock_);

  if (o.authority) {
    mesh::dht::RouteValidationOptions v;
    v.EndpointPolicy = o.endpointPolicy;
    rt->relaySets_ = std::make_shared<GroupRelaySetResolver>(rt->records_, rt->records_, o.authority, v);
  }

  rt->credentials_ = std::make_shared<DeviceCredentialStore>(o.db, rt->clock_);
  rt->revocations_ = std::make_shared<DeviceCredentialRevocationStore>(o.db, rt->clock_);
  rt->keyPackages_ = std::make_shared<KeyPackageStore>(
      QEL_TRY(KeyPackageStore::Create(o.db, rt->credentials_, rt->clock_), "initialize Group V2 key package store"));
  rt->welcomes_ = std::make_shared<WelcomeStore>(
      QEL_TRY(WelcomeStore::Create(o.db, rt->clock_), "initialize Group V2 Welcome store"));
  ControlStoreOptions control;
  control.ClockSkew = kGroupClockSkew;
  control.EndpointPolicy = o.endpointPolicy;
  control.HomeNodeID = rt->identity_.NodeID();
  control.Clock = rt->clock_;
  rt->controls_ = std::make_shared<ControlStore>(o.db, std::move(control));
  rt->memberships_ = std::make_shared<MembershipStore>(
      QEL_TRY(MembershipStore::Create(rt->controls_, rt->welcomes_), "initialize Group V2 membership store"));
  rt->inbox_ = std::make_shared<GroupInboxStore>(
      QEL_TRY(GroupInboxStore::Create(o.db, rt->identity_, 0ns, GroupInboxStoreOptions{.Clock = rt->clock_}),
              "initialize Group V2 Inbox store"));

  // Mesh wiring: fixed from the advertisement of this moment.
  if (o.meshWired && rt->relaySets_) {
    rt->homeWritesEnabled_ = o.groupHome;
    rt->keyPublicationEnabled_ = o.groupInbox;
    rt->routeReplicator_ = o.replicator;
    if (o.localDurable) rt->localDurable_ = *o.localDurable;
    rt->routeQueue_ = o.replicationQueue;
    if (!rt->identity_.NodeID().empty()) {
      rt->leases_ = std::make_shared<groupRelayLeaseManager>(rt->records_, rt->relaySets_, rt->routeReplicator_,
                                                             rt->identity_, o.endpointPolicy, rt->clock_);
    }
  }
  return rt;
}

MeshTime GroupV2Runtime::currentTime() const {
  const auto& clock = clock_ ? clock_ : base::DefaultClock();
  return mesh::fromUnixMilli(clock->NowMillis());
}

groupRelaySetPublicationOutcome GroupV2Runtime::publishGroupRelaySet(const base::Context& ctx,
                                                                     std::string_view ownerPub,
                                                                     std::optional<uint64_t> expectedVersion,
                                                                     MeshTime now,
                                                                     const mesh::dht::GroupRelaySetRecord& set) {
  groupRelaySetPublicationOutcome out;
  auto fail = [&out](Error err) {
    out.Err = std::move(err);
    return std::move(out);
  };
  if (!records_) return fail(ErrGroupRouteRecordStoreUnavailable);
  if (now == MeshTime{}) now = currentTime();

  mesh::dht::DHTRecordPutOptions put;
  put.ExpectedVersion = expectedVersion;
  put.Validation = validationAt(now, endpointPolicy_);
  auto written = records_->PutGroupRelaySetWithLeaseState(ctx, set, ownerPub, std::nullopt, put);
  if (!written) return fail(written.error());
  out.Publication.Write = *written;
  switch (written->Disposition) {
    case DHTRecordWriteDisposition::kInserted:
    case DHTRecordWriteDisposition::kUpdated:
    case DHTRecordWriteDisposition::kDuplicate: break;
    default: return fail(ErrGroupRelayRouteConflict);
  }
  auto key = mesh::dht::GroupRelaySetKey(set.groupId);
  if (!key) return fail(key.error());
  auto stored = records_->Get(ctx, mesh::dht::kGroupRelaySetRecordType, *key, now);
  if (!stored) return fail(stored.error().Wrap("read durable Group V2 relay route for replication"));
  if (!stored->Found || !stored->Set.current || stored->Set.current->valueHash != written->CurrentHash ||
      stored->Set.current->version != written->CurrentVersion) {
    return fail(ErrDurableRelayRouteMismatch);
  }
  const mesh::dht::DHTRecord record = *stored->Set.current;
  if (!routeReplicator_) return fail(ErrGroupRouteReplicationUnavailable);
  if (routeQueue_) {
    if (auto st = routeQueue_->Enqueue(ctx, record, now); !st) {
      return fail(WrapNamed(ErrGroupRouteReplicationUnavailable, "enqueue durable route: " + st.error().Text()));
    }
    out.Publication.Replication = localDurable_;
    return out;
  }
  auto replicated = routeReplicator_->Replicate(ctx, record, true, now);
  out.Publication.Replication = replicated.Result;
  if (replicated.Err) return fail(*replicated.Err);
  if (!replicated.Result.QuorumMet) return fail(ErrGroupRouteReplicationUnavailable);
  return out;
}

groupDeliveryRoutePublicationOutcome GroupV2Runtime::publishGroupDeliveryRoute(
    const base::Context& ctx, MeshTime now, const mesh::dht::GroupDeliveryRouteRecord& route) {
  groupDeliveryRoutePublicationOutcome out;
  auto fail = [&out](Error err) {
    out.Err = std::move(err);
    return std::move(out);
  };
  if (!records_) return fail(ErrGroupDeliveryRouteStoreUnavailable);
  if (now == MeshTime{}) now = currentTime();
  auto& pub = out.Publication;
  auto key = mesh::dht::GroupDeliveryRouteKey(route.ownerPub);
  if (!key) return fail(key.error());

  mesh::dht::DHTRecordPutOptions put;
  put.Validation = validationAt(now, endpointPolicy_);
  auto written = records_->PutGroupDeliveryRoute(ctx, route, put);
  pub.RouteKey = *key;
  pub.DurableAt = mesh::unixMilli(now);
  if (!written) return fail(written.error());
  pub.Write = *written;
  switch (written->Disposition) {
    case DHTRecordWriteDisposition::kStale: return fail(ErrGroupDeliveryRouteStale);
    case DHTRecordWriteDisposition::kConflict: return fail(ErrGroupDeliveryRouteEpochConflict);
    case DHTRecordWriteDisposition::kInserted:
    case DHTRecordWriteDisposition::kUpdated:
    case DHTRecordWriteDisposition::kDuplicate: break;
    default: return fail(ErrUnexpectedDeliveryRouteWrite);
  }
  auto stored = records_->Get(ctx, mesh::dht::kGroupDeliveryRouteRecordType, *key, now);
  if (!stored) return fail(stored.error().Wrap("read durable Group V2 delivery route for replication"));
  if (!stored->Found || !stored->Set.current || stored->Set.current->version != route.routeEpoch ||
      stored->Set.current->valueHash != written->CurrentHash) {
    return fail(ErrDurableDeliveryRouteMismatch);
  }
  const mesh::dht::DHTRecord record = *stored->Set.current;
  pub.RecordHash = record.valueHash;
  if (!routeReplicator_) return fail(ErrGroupDeliveryRouteReplicationUnavailable);
  if (routeQueue_) {
    if (auto st = routeQueue_->Enqueue(ctx, record, now); !st) {
      return fail(
          WrapNamed(ErrGroupDeliveryRouteReplicationUnavailable, "enqueue durable route: " + st.error().Text()));
    }
    pub.Replication = localDurable_;
    return out;
  }
  auto replicated = routeReplicator_->Replicate(ctx, record, true, now);
  pub.Replication = replicated.Result;
  if (replicated.Err) return fail(WrapNamed(ErrGroupDeliveryRouteReplicationUnavailable, replicated.Err->Text()));
  if (!replicated.Result.QuorumMet) return fail(ErrGroupDeliveryRouteReplicationUnavailable);
  return out;
}

}  // namespace qel::groupv2
