// One claimed row of the Home delivery outbox: the delivery to its Inbox
// (local shortcut or sealed peer call), the receipt check and the outcome
// recorded on the row under its own lease.

#include <algorithm>

#include "qel/base/diagnostics.hpp"
#include "qel/base/json/json.hpp"
#include "qel/groupv2/delivery/delivery_rules.hpp"
#include "qel/groupv2/delivery/home_delivery_dispatcher.hpp"
#include "qel/groupv2/home/sealed_delivery_batch.hpp"
#include "qel/mesh/relay_advertisement.hpp"

namespace qel::groupv2 {

using base::Context;
using base::Error;
using base::Fail;
using base::Ok;
using base::Status;

namespace {

constexpr int64_t kInboxAnswerLimit = 32768;
constexpr int64_t kTransportKeyCacheMs = 60'000;
constexpr size_t kMaxCachedTransportKeys = 256;
constexpr std::string_view kDeliverPath = "/api/mesh/v1/groups/deliver";
constexpr std::string_view kTransportKeyPath = "/api/mesh/v1/groups/inbox-transport-key?nodeId=";

bool AdvertisementHasEndpoint(const mesh::RelayAdvertisement& ad, std::string_view url) {
  return std::any_of(ad.endpoints.begin(), ad.endpoints.end(), [&](const auto& e) { return e.url == url; });
}

}  // namespace

// The receipt must be the queued target's and for this batch's lifetime,
// then valid against every expectation the row gives.
Status ValidateGroupInboxDeliveryReceipt(mesh::MeshTime now, std::chrono::nanoseconds clockSkew,
                                         const HomeDeliveryOutboxItem& item, const GroupInboxDurableReceipt& receipt) {
  // These two are compared here because the general check below is not given the queued server key
  // or expiry. The expiry must be equal, not merely later.
  if (receipt.inboxServerPub != item.targetInboxServerPub || receipt.expiresAt != item.batch.batch.expiresAt) {
    return Fail("Group Inbox durable receipt does not match the queued target");
  }
  return ValidateGroupInboxDurableReceipt(receipt, now, clockSkew, item.batch.batchID, item.batch.batch.homeNodeId,
                                          item.targetInboxNodeID, item.batch.recipientCount);
}

// Runs on a task thread of the claim loop, which has already called Begin on the pacer for this
// target; End below is its counterpart. A failed delivery whose retry is recorded still returns
// Ok, since an error here means that the bookkeeping failed or that the context ended.
Status GroupHomeDeliveryDispatcher::ProcessClaimed(const Context& ctx, mesh::MeshTime now,
                                                   const HomeDeliveryOutboxItem& item) {
  const GroupDeliveryBatch& batch = item.batch.batch;
  const base::MessageStageFunc stage =
      base::BeginMessageTiming("group_delivery", item.batch.batchID, batch.envelope.messageId);
  DeliveryOutcome outcome = Deliver(ctx, now, item);
  // The relay answered unless the attempt got nothing from it.
  std::optional<Error> silent;
  if (ctx.Done()) {
    silent = Error(base::ErrCanceled);
  } else if (!outcome.receipt && GroupPeerUnreachableCode(outcome.code)) {
    silent = Error(outcome.code);
  }
  pacer_->End(item.targetInboxNodeID, silent);
  if (base::DiagnosticsEnabled()) {
    base::DiagnosticFields f;
    f["ok"] = outcome.receipt.has_value();
    f["code"] = outcome.code;
    f["attempt"] = item.attemptCount;
    f["groupId"] = batch.groupId;
    f["groupSeq"] = batch.groupSeq;
    f["targetNodeId"] = item.targetInboxNodeID;
    f["ageMs"] = base::UnixMilli(now) - batch.envelope.createdAt;
    stage("inbox", std::move(f));
  }
  // The clock is read again because a delivery can take long; the retry delay then counts from the
  // end of the attempt, not its start.
  const mesh::MeshTime now2 = NowMillis();
  // Errors are gathered instead of returned at once, so that RetryClaimedDelivery is still reached
  // and the row does not stay leased.
  std::vector<Error> errors;
  if (outcome.receipt) {
    auto marked = outbox_->MarkBatchDurable(ctx, *outcome.receipt, now2);
    if (marked) {
      stage("receipt");
      return Ok();
    }
    // A receipt that could not be stored sends the row down the retry path: the batch goes out
    // again later although the Inbox has it.
    errors.push_back(marked.error().Wrap("store Group Inbox durable receipt"));
    outcome.code = "receipt_store_failed";
  }
  // Stopping: the row stays leased until Run hands it back.
  if (auto err = ctx.Err()) return Fail(*err);
  if (ShouldRefreshFailedGroupDeliveryRoute(outcome.code, item.attemptCount)) {
    if (auto st = ScheduleGroupDeliveryRoutes(ctx, batch.recipients, now2); !st) {
      errors.push_back(st.error().Wrap("refresh Group Home delivery routes"));
    }
    // A new plan may replace a batch whose route went stale.
    if (item.attemptCount <= 1) {
      if (auto st = outbox_->SchedulePlanningNow(ctx, batch.groupId, batch.groupSeq, now2); !st) {
        errors.push_back(st.error().Wrap("schedule Group Home route refresh"));
      }
    }
  }
  // The longer wait wins: a backoff of 5 s against a requested 30 s gives 30 s, and a zero
  // retryAfter leaves the backoff as it is.
  const auto delay =
      std::max<std::chrono::nanoseconds>(GroupHomeDeliveryRetryDelay(item.attemptCount), outcome.retryAfter);
  const std::string code = outcome.code.empty() ? "group_delivery_failed" : outcome.code;
  // Marks the node as failing before its row is put back, so that OnPeerReachable can bring the
  // row forward once the node answers.
  reachability_.Failed(item.targetInboxNodeID, code);
  if (auto st = outbox_->RetryClaimedDelivery(ctx, item.batch.batchID, item.leaseToken, code,
                                              GroupNextAttemptBeforeExpiry(now2, batch.expiresAt, delay), now2);
      !st) {
    errors.push_back(st.error().Wrap("retry Group Home delivery lease"));
  }
  if (!errors.empty()) return Fail(Error::Join(std::move(errors)));
  return Ok();
}

// Tries the local shortcut, then advertisement, transport key and post in that order, each needing
// the result of the one before. Failures come back as a code with an optional delay, and there are
// at most two posts.
GroupHomeDeliveryDispatcher::DeliveryOutcome GroupHomeDeliveryDispatcher::Deliver(const Context& ctx,
                                                                                  mesh::MeshTime now,
                                                                                  const HomeDeliveryOutboxItem& item) {
  // Both halves of the identity must match; a row with this node id under another server key takes
  // the peer path. Create makes sure that the two ids are set whenever localInbox_ is.
  if (localInbox_ && item.targetInboxNodeID == localNodeID_ && item.targetInboxServerPub == localServerPub_) {
    return DeliverLocal(ctx, now, item);
  }
  auto [ad, code] = ResolveAdvertisement(ctx, now, item);
  if (!ad) return {std::nullopt, code, {}};
  mesh::transport::ForwardTarget target{*ad, ""};
  if (AdvertisementHasEndpoint(*ad, item.targetInboxBaseURL)) target.endpoint = item.targetInboxBaseURL;

  KeyOutcome key = TransportKey(ctx, now, target, item);
  if (!key.key) return {std::nullopt, key.code, key.retryAfter};
  DeliveryOutcome first = DeliverWithTransportKey(ctx, now, target, item, *key.key);
  if (first.receipt || first.code != "target_conflict") return first;

  // A bare 409 may mean the Inbox moved to a new transport key: fetch again
  // and post once more only when the key really changed.
  {
    // Without the erase TransportKey could answer with the same cached key. The scope ends before
    // that call because it takes the same lock.
    std::lock_guard lock(transportKeyMu_);
    transportKeys_.erase(item.targetInboxNodeID);
  }
  const mesh::MeshTime again = NowMillis();
  KeyOutcome fresh = TransportKey(ctx, again, target, item);
  if (!fresh.key) return {std::nullopt, fresh.code, fresh.retryAfter};
  // With the same keyId and seq a second post would use the same key, so the first outcome stands.
  // A change from seq 4 to 5 leads to the second post, even under the same keyId.
  if (fresh.key->keyId == key.key->keyId && fresh.key->seq == key.key->seq) return first;
  return DeliverWithTransportKey(ctx, NowMillis(), target, item, *fresh.key);
}

// Hands the batch over unsealed, with no advertisement or key, but the receipt passes the same
// check as a peer's.
GroupHomeDeliveryDispatcher::DeliveryOutcome GroupHomeDeliveryDispatcher::DeliverLocal(
    const Context& ctx, mesh::MeshTime now, const HomeDeliveryOutboxItem& item) {
  const GroupDeliveryBatch& batch = item.batch.batch;
  const base::MessageStageFunc stage =
      base::BeginMessageTiming("group_inbox_local", item.batch.batchID, batch.envelope.messageId);
  auto accepted = localInbox_->AcceptBatch(ctx, batch, now);
  if (!accepted) return {std::nullopt, GroupHomeLocalInboxErrorCode(accepted.error()), {}};
  stage("stored");
  // A duplicate counts as delivered: an earlier attempt may have stored the batch and then failed
  // to record the receipt.
  if (accepted->disposition != GroupInboxAcceptDisposition::kAccepted &&
      accepted->disposition != GroupInboxAcceptDisposition::kDuplicate) {
    return {std::nullopt, "group_inbox_unavailable", {}};
  }
  if (!ValidateGroupInboxDeliveryReceipt(now, clockSkew_, item, accepted->receipt)) {
    return {std::nullopt, "target_response_invalid", {}};
  }
  return {accepted->receipt, "", {}};
}

std::pair<std::optional<mesh::RelayAdvertisement>, std::string> GroupHomeDeliveryDispatcher::ResolveAdvertisement(
    const Context& ctx, mesh::MeshTime now, const HomeDeliveryOutboxItem& item) {
  mesh::outbox::AdvertisementResolutionRequest req;
  req.targetNodeID = item.targetInboxNodeID;
  req.targetType = "group_inbox_delivery";
  req.now = now;
  auto resolved = resolver_->ResolveAdvertisement(ctx, req);
  // A resolver error ends the attempt, while an empty answer leads to a direct fetch from the
  // row's base URL.
  if (!resolved) return {std::nullopt, "target_resolution_failed"};
  std::optional<mesh::RelayAdvertisement> ad = *resolved;
  if (!ad) {
    auto fetched = identity_->Fetch(ctx, item.targetInboxBaseURL, item.targetInboxNodeID, item.targetInboxServerPub);
    if (!fetched) return {std::nullopt, "target_identity_unavailable"};
    ad = *fetched;
  }
  // Checked for both sources, since the resolver was asked by node id alone and may know that node
  // under another server key.
  if (ad->nodeId != item.targetInboxNodeID || ad->serverPub != item.targetInboxServerPub) {
    return {std::nullopt, "target_identity_mismatch"};
  }
  mesh::AdvertisementValidationOptions opts;
  opts.now = now;
  opts.clockSkew = clockSkew_;
  opts.endpointPolicy = advertisementPolicy_;
  if (!mesh::ValidateRelayAdvertisement(ctx, *ad, opts)) return {std::nullopt, "target_advertisement_invalid"};
  const auto& caps = ad->capabilities;
  const bool speaksMesh =
      std::find(caps.protocols.begin(), caps.protocols.end(), mesh::kMeshProtocolV1) != caps.protocols.end();
  if (!caps.meshRouting || !caps.groupInbox || !speaksMesh) return {std::nullopt, "target_capability_unavailable"};
  return {ad, ""};
}

// Works in two locked steps with the network fetch between them unlocked, so a slow peer does not
// hold up key lookups for other targets.
GroupHomeDeliveryDispatcher::KeyOutcome GroupHomeDeliveryDispatcher::TransportKey(
    const Context& ctx, mesh::MeshTime now, const mesh::transport::ForwardTarget& target,
    const HomeDeliveryOutboxItem& item) {
  const int64_t batchExpiry = item.batch.batch.expiresAt;
  {
    // The seal check depends on the batch's expiry, so a cached key can serve one batch and be
    // passed over for another. A miss on any condition leads to a fetch, not a failure.
    std::lock_guard lock(transportKeyMu_);
    if (auto it = transportKeys_.find(item.targetInboxNodeID);
        it != transportKeys_.end() && base::UnixMilli(now) < it->second.validUntil &&
        it->second.key.serverPub == item.targetInboxServerPub &&
        ValidateGroupInboxTransportKeyForSeal(it->second.key, now, clockSkew_, batchExpiry)) {
      return {it->second.key, "", {}};
    }
  }
  KeyOutcome fetched = FetchTransportKey(ctx, now, target, item);
  if (!fetched.key) return fetched;
  // The fetch took time, so the key is judged and cached by a new clock reading; now may be stale.
  const int64_t clockMs = clock_->NowMillis();
  if (!ValidateGroupInboxTransportKeyForSeal(*fetched.key, base::FromUnixMilli(clockMs), clockSkew_, batchExpiry)) {
    return {std::nullopt, "transport_key_invalid", {}};
  }
  // Whichever ends first: read at 1,000,000 ms with acceptUntil 1,030,000, the entry lasts until
  // 1,030,000; with acceptUntil 1,200,000 it lasts until 1,060,000.
  const int64_t validUntil = std::min(clockMs + kTransportKeyCacheMs, fetched.key->acceptUntil);
  std::lock_guard lock(transportKeyMu_);
  // Two deliveries may fetch at once: the cache keeps the highest seq.
  if (auto it = transportKeys_.find(item.targetInboxNodeID);
      it != transportKeys_.end() && it->second.key.seq > fetched.key->seq) {
    return fetched;
  }
  // Replacing an entry does not grow the map, so eviction is for new nodes. The size test also
  // guarantees that min_element has an entry to return.
  if (!transportKeys_.contains(item.targetInboxNodeID) && transportKeys_.size() >= kMaxCachedTransportKeys) {
    auto soonest = std::min_element(transportKeys_.begin(), transportKeys_.end(), [](const auto& a, const auto& b) {
      return a.second.validUntil < b.second.validUntil;
    });
    transportKeys_.erase(soonest);
  }
  transportKeys_[item.targetInboxNodeID] = {*fetched.key, validUntil};
  return fetched;
}

// Three checks follow one another: who answered, whom the key names, and whether the key is valid
// at now. The key is not yet tested against a batch; TransportKey does that.
GroupHomeDeliveryDispatcher::KeyOutcome GroupHomeDeliveryDispatcher::FetchTransportKey(
    const Context& ctx, mesh::MeshTime now, const mesh::transport::ForwardTarget& target,
    const HomeDeliveryOutboxItem& item) {
  // Node ids are lowercase hex, which form encoding leaves as they are.
  auto out = client_->GetAuthenticatedJSON(ctx, target, std::string(kTransportKeyPath) + item.targetInboxNodeID,
                                           kInboxAnswerLimit);
  if (out.err) {
    auto [code, delay] = GroupHomeTransportError(*out.err, "transport_key_fetch_failed");
    return {std::nullopt, code, delay};
  }
  const auto& answered = out.result.advertisement;
  if (answered.nodeId != item.targetInboxNodeID || answered.serverPub != item.targetInboxServerPub) {
    return {std::nullopt, "target_identity_mismatch", {}};
  }
  GroupInboxTransportKey key;
  if (!base::DecodeJSONStrict(out.result.body, key)) return {std::nullopt, "target_response_invalid", {}};
  if (key.nodeId != item.targetInboxNodeID || key.serverPub != item.targetInboxServerPub) {
    return {std::nullopt, "transport_key_identity_mismatch", {}};
  }
  if (!ValidateGroupInboxTransportKey(key, now, clockSkew_)) return {std::nullopt, "transport_key_invalid", {}};
  return {key, "", {}};
}

// Seals the batch afresh on every call, so a second post after a key change carries a body made
// for the new key.
GroupHomeDeliveryDispatcher::DeliveryOutcome GroupHomeDeliveryDispatcher::DeliverWithTransportKey(
    const Context& ctx, mesh::MeshTime now, const mesh::transport::ForwardTarget& target,
    const HomeDeliveryOutboxItem& item, const GroupInboxTransportKey& key) {
  auto sealed = SealGroupDeliveryBatch(key, item.batch.batch, now, clockSkew_, *random_);
  if (!sealed) return {std::nullopt, "batch_seal_failed", {}};
  auto body = base::EncodeJSON(*sealed);
  if (!body) return {std::nullopt, "batch_encode_failed", {}};
  auto out = client_->PostAuthenticatedJSON(ctx, target, kDeliverPath, *body, kInboxAnswerLimit);
  if (out.err) {
    // The delay becomes retryAfter and so a floor for the next attempt. The code target_conflict,
    // on which Deliver tries again, can come from here alone, as the other codes in this method
    // are fixed.
    auto [code, delay] = GroupHomeTransportError(*out.err, "group_delivery_transport_failed");
    return {std::nullopt, code, delay};
  }
  const auto& answered = out.result.advertisement;
  if (answered.nodeId != item.targetInboxNodeID || answered.serverPub != item.targetInboxServerPub) {
    return {std::nullopt, "target_identity_mismatch", {}};
  }
  GroupInboxDurableReceipt receipt;
  if (!base::DecodeJSONStrict(out.result.body, receipt) ||
      !ValidateGroupInboxDeliveryReceipt(now, clockSkew_, item, receipt)) {
    return {std::nullopt, "target_response_invalid", {}};
  }
  return {receipt, "", {}};
}

}  // namespace qel::groupv2
