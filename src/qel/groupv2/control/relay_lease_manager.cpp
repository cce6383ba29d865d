/*
 * Maintains the lease on relay sets whose primary is this node. Authorize checks a set and
 * credential handed to it, RenewKey takes both from storage, and the two meet in RenewAndPublish,
 * which signs, stores, reads back and replicates in that order. Run drives RenewBatch, which pages
 * through the stored keys and calls RenewKey on each, while Status only reads. A call settles its
 * time once and passes it on, so validation, signing and storage judge expiry at the same instant.
 * After construction the only data member changed here is the scan cursor, which mu_ guards.
 */
#include "qel/groupv2/control/relay_lease_manager.hpp"

#include <algorithm>

#include "qel/base/log.hpp"
#include "qel/groupv2/control/control_errors.hpp"
#include "qel/groupv2/group_time.hpp"

namespace qel::groupv2 {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using mesh::dht::DHTRecordWriteDisposition;
using mesh::dht::GroupRelayLeaseCredential;
using mesh::dht::GroupRelaySetRecord;

namespace {

// Keeps the list's order, so Authorize compares replicas position by position and {a, b} does not
// match {b, a}. A missing list gives an empty result, as RelaySetProjection::Replicas() does, so
// absent and empty compare equal here.
std::vector<std::string> ReplicaNodeIDs(const GroupRelaySetRecord& set) {
  std::vector<std::string> ids;
  for (const auto& r : set.replicas.value_or(std::vector<mesh::dht::RelayLocation>{})) ids.push_back(r.nodeId);
  return ids;
}

// Leaves the status zero, so an outcome built here reads as inactive. Callers pass a publication
// once a write has been tried, which keeps the store's answer visible next to the error.
GroupRelayLeaseOutcome Failed(Error err, GroupRelaySetPublication publication = {}) {
  return GroupRelayLeaseOutcome{{}, std::move(publication), std::move(err)};
}

}  // namespace

std::optional<GroupRelayLeaseCredential> NewestActiveGroupRelayCredential(
    const std::vector<mesh::dht::GroupRelayLeaseProof>& proofs, int64_t nowMs) {
  const GroupRelayLeaseCredential* best = nullptr;
  for (const auto& p : proofs) {
    // The cut uses expiresAt while the ranking uses maxValidUntil. At nowMs 20, a credential with
    // expiresAt 20 and maxValidUntil 90 is skipped, and one with expiresAt 30 and maxValidUntil 50
    // is chosen.
    if (p.revocation || p.credential.expiresAt <= nowMs) continue;
    if (!best || p.credential.maxValidUntil > best->maxValidUntil) best = &p.credential;
  }
  if (!best) return std::nullopt;
  return *best;
}

GroupRelayLeaseManager::GroupRelayLeaseManager(std::shared_ptr<mesh::dht::RecordStore> records,
                                               std::shared_ptr<GroupRelaySetResolver> resolver,
                                               std::shared_ptr<mesh::dht::DHTReplicationExecutor> replicator,
                                               unsea::SigningIdentity identity,
                                               base::http::EndpointPolicy endpointPolicy,
                                               std::shared_ptr<const base::Clock> now)
    : records_(std::move(records)),
      resolver_(std::move(resolver)),
      replicator_(std::move(replicator)),
      identity_(std::move(identity)),
      endpointPolicy_(std::move(endpointPolicy)),
      now_(now ? std::move(now) : base::DefaultClock()) {}

mesh::MeshTime GroupRelayLeaseManager::CurrentTime() const { return mesh::FromUnixMilli(now_->NowMillis()); }

mesh::MeshTime GroupRelayLeaseManager::NowOr(mesh::MeshTime now) const { return GroupNowOr(now, *now_); }

// Works in two reads: the resolver settles which set is valid, then the record itself is fetched
// for its lease proofs.
Result<GroupRelayLeaseStatus> GroupRelayLeaseManager::Status(const Context& ctx, std::string_view groupID,
                                                             mesh::MeshTime at) {
  if (!records_ || !resolver_) return Fail(ErrLeaseManagerUnavailable);
  const mesh::MeshTime now = NowOr(at);
  const int64_t nowMs = mesh::UnixMilli(now);
  auto resolved = resolver_->Resolve(ctx, groupID, std::nullopt, now);
  if (!resolved) {
    const Error& err = resolved.error();
    // Having no set, or one whose lease has run out, is an ordinary answer here and gives the zero
    // status. Other resolver errors go to the caller.
    if (err.Is(ErrGroupRelaySetNotFound) || err.Is(mesh::dht::ErrGroupRelayLeaseInactive)) {
      return GroupRelayLeaseStatus{};
    }
    return Fail(err);
  }
  const GroupRelaySetRecord& set = resolved->record;
  // This is the full answer for a set without a lease: it is active while its own validUntil lies
  // ahead. The effective end is a fixed maximum and not the date on which the set or lease ends.
  GroupRelayLeaseStatus status{resolved->recordHash,       set.relayEpoch, set.primary.nodeId,
                               unsea::kMaxSafeJSONInteger, set.validUntil, nowMs < set.validUntil};
  std::string key = QEL_TRY(mesh::dht::GroupRelaySetKey(set.groupId));
  auto read = records_->Get(ctx, mesh::dht::kGroupRelaySetRecordType, key, now);
  if (!read) return Fail(read.error().WithDetail(status));
  const auto& current = read->set.current;
  // The record may have changed since it was resolved. Only a matching hash ties the lease state
  // to the set reported above, otherwise the status stays as it is.
  if (!read->found || !current || current->valueHash != resolved->recordHash || !current->groupRelayLeaseState) {
    return status;
  }
  const auto& proofs = current->groupRelayLeaseState->proofs;
  auto credential = NewestActiveGroupRelayCredential(proofs, nowMs);
  status.authorizationValidUntil = credential ? credential->maxValidUntil : 0;
  // A lapsed lease is not active, although the resolution stays unlimited.
  mesh::dht::RouteValidationOptions options{now, {}, endpointPolicy_};
  auto evaluation = QEL_TRY(
      mesh::dht::ValidateGroupRelayLeaseState(ctx, *current->groupRelayLeaseState, current->publisher, set, options));
  status.active = evaluation.active;
  return status;
}

// Runs its checks before anything is signed or stored, so a refusal up to the RenewAndPublish call
// leaves the store unchanged.
GroupRelayLeaseOutcome GroupRelayLeaseManager::Authorize(const Context& ctx, std::string_view ownerPub,
                                                         const GroupRelaySetRecord& set,
                                                         const GroupRelayLeaseCredential& credential,
                                                         const RelaySetProjection& expected, mesh::MeshTime at) {
  if (!records_) return Failed(Error(ErrLeaseManagerUnavailable));
  const mesh::MeshTime now = NowOr(at);
  if (set.primary.nodeId != identity_.NodeID() || set.primary.serverPub != identity_.ServerPub()) {
    return Failed(Error(ErrLeaseNotThisHome));
  }
  // The set must agree with the caller's expected projection in epoch, primary and replica order.
  // A set from another epoch is refused even when its members are the same.
  if (set.relayEpoch != expected.relayEpoch || set.primary.nodeId != expected.primaryNodeId ||
      ReplicaNodeIDs(set) != expected.Replicas()) {
    return Failed(Error(ErrGroupRelayRouteConflict));
  }
  if (auto st =
          mesh::dht::ValidateGroupRelayLeaseCredential(ctx, ownerPub, now, {}, true, set, credential, endpointPolicy_);
      !st) {
    return Failed(st.error());
  }
  return RenewAndPublish(ctx, ownerPub, set, credential, now);
}

// Both callers have checked the primary and validated the credential or its lease state before
// they get here. What this method decides itself is how far the renewal reaches and whether that
// gains anything.
GroupRelayLeaseOutcome GroupRelayLeaseManager::RenewAndPublish(const Context& ctx, std::string_view ownerPub,
                                                               const GroupRelaySetRecord& set,
                                                               const GroupRelayLeaseCredential& credential,
                                                               mesh::MeshTime at) {
  const mesh::MeshTime now = NowOr(at);
  const int64_t nowMs = mesh::UnixMilli(now);
  // The renewal ends at the nearer of the credential's limit and seven days from now. A credential
  // good for 30 days gives 7 days, and one good for 1 day gives 1 day.
  const int64_t validUntil = std::min(credential.maxValidUntil, nowMs + kLeaseRenewalReachMs);
  // Equality is refused too: a renewal has to end later than the set's own validUntil and later
  // than now.
  if (set.validUntil >= validUntil || nowMs >= validUntil) return Failed(Error(ErrLeaseCannotExtend));
  auto renewal = mesh::dht::NewGroupRelayRenewal(identity_, now, set, credential, validUntil);
  if (!renewal) return Failed(renewal.error());
  auto state = mesh::dht::NewGroupRelayLeaseState({mesh::dht::GroupRelayLeaseProof{credential, *renewal, {}}});
  if (!state) return Failed(state.error());

  GroupRelaySetPublication publication;
  mesh::dht::DHTRecordPutOptions put{std::nullopt, {now, {}, endpointPolicy_}};
  auto write = records_->PutGroupRelaySetWithLeaseState(ctx, set, ownerPub, *state, put);
  if (!write) {
    // A failed write can carry the store's result inside its error, so it is copied out before the
    // error is returned.
    if (const auto* result = write.error().As<mesh::dht::DHTRecordWriteResult>()) publication.write = *result;
    return Failed(write.error(), publication);
  }
  publication.write = *write;
  // A duplicate counts as success, so the same set can be authorized again with a fresh renewal.
  // With another disposition the store did not take this set, and replicating it would spread a
  // route that lost.
  if (write->disposition != DHTRecordWriteDisposition::kInserted &&
      write->disposition != DHTRecordWriteDisposition::kUpdated &&
      write->disposition != DHTRecordWriteDisposition::kDuplicate) {
    return Failed(Error(ErrGroupRelayRouteConflict), publication);
  }
  auto key = mesh::dht::GroupRelaySetKey(set.groupId);
  if (!key) return Failed(key.error(), publication);
  // Reads the record back so that the reported hash and the replicated record are what the store
  // holds, not what was passed in.
  auto read = records_->Get(ctx, mesh::dht::kGroupRelaySetRecordType, *key, now);
  if (!read) return Failed(read.error(), publication);
  if (!read->found || !read->set.current) return Failed(Error(ErrLeaseNotDurable), publication);
  const mesh::dht::DHTRecord& stored = *read->set.current;

  GroupRelayLeaseOutcome out;
  // Filled in before replication, so a later replication error does not erase it. Unlike Status,
  // this gives the real end of the renewal.
  out.status = {stored.valueHash, set.relayEpoch, set.primary.nodeId, validUntil, credential.maxValidUntil, true};
  out.publication = publication;
  if (!replicator_) {
    out.err = Error(ErrGroupRouteReplicationUnavailable);
    return out;
  }
  mesh::dht::DHTReplicationOutcome replicated = replicator_->Replicate(ctx, stored, true, now);
  out.publication.replication = replicated.result;
  out.err = replicated.err;
  return out;
}

Status GroupRelayLeaseManager::Run(const Context& ctx) {
  while (true) {
    // A failed pass is logged and the loop goes on. Once the context is done the failure is not
    // logged, and the sleep below ends the loop.
    if (auto st = RenewBatch(ctx); !st && !ctx.Done()) {
      base::Logf("Group relay lease renewal round failed: {}", st.error().Text());
    }
    if (!ctx.SleepFor(kLeaseRenewalInterval)) return Fail(ctx.Err().value_or(Error(base::ErrCanceled)));
  }
}

// Handles one page per call and remembers the last key. With 130 keys, the first pass takes 128,
// the second takes 2, and the third finds none and clears the cursor, so the fourth starts again.
Status GroupRelayLeaseManager::RenewBatch(const Context& ctx) {
  std::string after;
  {
    // The lock covers only the copy of the cursor, so it is not held during storage and
    // replication work.
    std::lock_guard lock(mu_);
    after = scanAfter_;
  }
  const mesh::MeshTime now = CurrentTime();
  // A failed listing returns before the cursor moves, so the next pass asks for the same page.
  std::vector<std::string> keys = QEL_TRY(records_->ListGroupRelaySetKeysAfter(ctx, after, now, kLeaseRenewalPage));
  for (const std::string& key : keys) {
    // One key's failure must not hold up the rest of the page. The cursor still moves past it, and
    // the key comes up again when the scan wraps round.
    if (auto st = RenewKey(ctx, key, now); !st) {
      base::Logf("Group relay lease renewal failed for key {}: {}", key, st.error().Text());
    }
  }
  std::lock_guard lock(mu_);
  scanAfter_ = keys.empty() ? std::string() : keys.back();
  return base::Ok();
}

// Returns success for a key that needs no work: a missing record, one without lease state, or a
// set with another primary.
Status GroupRelayLeaseManager::RenewKey(const Context& ctx, std::string_view key, mesh::MeshTime at) {
  const mesh::MeshTime now = NowOr(at);
  const int64_t nowMs = mesh::UnixMilli(now);
  mesh::dht::DHTRecordRead read = QEL_TRY(records_->Get(ctx, mesh::dht::kGroupRelaySetRecordType, key, now));
  if (!read.found || !read.set.current || !read.set.current->groupRelayLeaseState) return base::Ok();
  const mesh::dht::DHTRecord& record = *read.set.current;
  GroupRelaySetRecord set;
  QEL_CHECK(unsea::DecodeStrictJSON(record.payload.text, set), "decode Group relay lease base");
  if (set.primary.nodeId != identity_.NodeID()) return base::Ok();
  mesh::dht::RouteValidationOptions options{now, {}, endpointPolicy_};
  auto evaluation = QEL_TRY(
      mesh::dht::ValidateGroupRelayLeaseState(ctx, *record.groupRelayLeaseState, record.publisher, set, options));
  auto credential = NewestActiveGroupRelayCredential(record.groupRelayLeaseState->proofs, nowMs);
  // Renewal starts once 48 hours or less remain, so an end 3 days away waits and an end 2 days
  // away goes ahead. A lapsed lease also passes, as long as a credential is still active.
  if (evaluation.effectiveValidUntil > nowMs + kLeaseRenewalWindowMs || !credential) return base::Ok();
  GroupRelayLeaseOutcome renewed = RenewAndPublish(ctx, record.publisher, set, *credential, now);
  if (renewed.err) return Fail(*renewed.err);
  return base::Ok();
}

}  // namespace qel::groupv2
