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

bool advertisementHasEndpoint(const mesh::RelayAdvertisement& ad, std::string_view url) {
  return std::any_of(ad.endpoints.begin(), ad.endpoints.end(), [&](const auto& e) { return e.url == url; });
}

}  // namespace

// The receipt must be the queued target's and for this batch's lifetime,
// then valid against every expectation the row gives.
Status validateGroupInboxDeliveryReceipt(mesh::MeshTime now, std::chrono::nanoseconds clockSkew,
                                         const HomeDeliveryOutboxItem& item, const GroupInboxDurableReceipt& receipt) {
  if (receipt.inboxServerPub != item.TargetInboxServerPub || receipt.expiresAt != item.Batch.Batch.expiresAt) {
    return Fail("Group Inbox durable receipt does not match the queued target");
  }
  return ValidateGroupInboxDurableReceipt(receipt, now, clockSkew, item.Batch.BatchID, item.Batch.Batch.homeNodeId,
                                          item.TargetInboxNodeID, item.Batch.RecipientCount);
}

Status GroupHomeDeliveryDispatcher::processClaimed(const Context& ctx, mesh::MeshTime now,
                                                   const HomeDeliveryOutboxItem& item) {
  const GroupDeliveryBatch& batch = item.Batch.Batch;
  const base::MessageStageFunc stage =
      base::BeginMessageTiming("group_delivery", item.Batch.BatchID, batch.envelope.messageId);
  DeliveryOutcome outcome = deliver(ctx, now, item);
  if (base::DiagnosticsEnabled()) {
    base::DiagnosticFields f;
    f["ok"] = outcome.Receipt.has_value();
    f["code"] = outcome.Code;
    f["attempt"] = item.AttemptCount;
    f["groupId"] = batch.groupId;
    f["groupSeq"] = batch.groupSeq;
    f["targetNodeId"] = item.TargetInboxNodeID;
    f["ageMs"] = base::unixMilli(now) - batch.envelope.createdAt;
    stage("inbox", std::move(f));
  }
  const mesh::MeshTime now2 = nowMillis();
  std::vector<Error> errors;
  if (outcome.Receipt) {
    auto marked = outbox_->MarkBatchDurable(ctx, *outcome.Receipt, now2);
    if (marked) {
      stage("receipt");
      return Ok();
    }
    errors.push_back(marked.error().Wrap("store Group Inbox durable receipt"));
    outcome.Code = "receipt_store_failed";
  }
  // Stopping: the row stays leased until its lease runs out.
  if (auto err = ctx.Err()) return Fail(*err);
  if (shouldRefreshFailedGroupDeliveryRoute(outcome.Code, item.AttemptCount)) {
    if (auto st = scheduleGroupDeliveryRoutes(ctx, batch.recipients, now2); !st) {
      errors.push_back(st.error().Wrap("refresh Group Home delivery routes"));
    }
    // A new plan may replace a batch whose route went stale.
    if (item.AttemptCount <= 1) {
      if (auto st = outbox_->SchedulePlanningNow(ctx, batch.groupId, batch.groupSeq, now2); !st) {
        errors.push_back(st.error().Wrap("schedule Group Home route refresh"));
      }
    }
  }
  const auto delay =
      std::max<std::chrono::nanoseconds>(groupHomeDeliveryRetryDelay(item.AttemptCount), outcome.RetryAfter);
  const std::string code = outcome.Code.empty() ? "group_delivery_failed" : outcome.Code;
  if (auto st = outbox_->RetryClaimedDelivery(ctx, item.Batch.BatchID, item.LeaseToken, code,
                                              groupNextAttemptBeforeExpiry(now2, batch.expiresAt, delay), now2);
      !st) {
    errors.push_back(st.error().Wrap("retry Group Home delivery lease"));
  }
  if (!errors.empty()) return Fail(Error::Join(std::move(errors)));
  return Ok();
}

GroupHomeDeliveryDispatcher::DeliveryOutcome GroupHomeDeliveryDispatcher::deliver(const Context& ctx,
                                                                                  mesh::MeshTime now,
                                                                                  const HomeDeliveryOutboxItem& item) {
  if (localInbox_ && item.TargetInboxNodeID == localNodeID_ && item.TargetInboxServerPub == localServerPub_) {
    return deliverLocal(ctx, now, item);
  }
  auto [ad, code] = resolveAdvertisement(ctx, now, item);
  if (!ad) return {std::nullopt, code, {}};
  mesh::transport::ForwardTarget target{*ad, ""};
  if (advertisementHasEndpoint(*ad, item.TargetInboxBaseURL)) target.Endpoint = item.TargetInboxBaseURL;

  KeyOutcome key = transportKey(ctx, now, target, item);
  if (!key.Key) return {std::nullopt, key.Code, key.RetryAfter};
  DeliveryOutcome first = deliverWithTransportKey(ctx, now, target, item, *key.Key);
  if (first.Receipt || first.Code != "target_conflict") return first;

  // A bare 409 may mean the Inbox moved to a new transport key: fetch again
  // and post once more only when the key really changed.
  {
    std::lock_guard lock(transportKeyMu_);
    transportKeys_.erase(item.TargetInboxNodeID);
  }
  const mesh::MeshTime again = nowMillis();
  KeyOutcome fresh = transportKey(ctx, again, target, item);
  if (!fresh.Key) return {std::nullopt, fresh.Code, fresh.RetryAfter};
  if (fresh.Key->keyId == key.Key->keyId && fresh.Key->seq == key.Key->seq) return first;
  return deliverWithTransportKey(ctx, nowMillis(), target, item, *fresh.Key);
}

GroupHomeDeliveryDispatcher::DeliveryOutcome GroupHomeDeliveryDispatcher::deliverLocal(
    const Context& ctx, mesh::MeshTime now, const HomeDeliveryOutboxItem& item) {
  const GroupDeliveryBatch& batch = item.Batch.Batch;
  const base::MessageStageFunc stage =
      base::BeginMessageTiming("group_inbox_local", item.Batch.BatchID, batch.envelope.messageId);
  if (auto st = localRouteCheck_(ctx, batch, now); !st) {
    return {std::nullopt, groupHomeLocalInboxErrorCode(st.error()), {}};
  }
  stage("authorized");
  auto accepted = localInbox_->AcceptBatch(ctx, batch, now);
  if (!accepted) return {std::nullopt, groupHomeLocalInboxErrorCode(accepted.error()), {}};
  stage("stored");
  if (accepted->Disposition != GroupInboxAcceptDisposition::kAccepted &&
      accepted->Disposition != GroupInboxAcceptDisposition::kDuplicate) {
    return {std::nullopt, "group_inbox_unavailable", {}};
  }
  if (!validateGroupInboxDeliveryReceipt(now, clockSkew_, item, accepted->Receipt)) {
    return {std::nullopt, "target_response_invalid", {}};
  }
  if (onInboxDurable_) onInboxDurable_(batch, *accepted);
  stage("events");
  return {accepted->Receipt, "", {}};
}

std::pair<std::optional<mesh::RelayAdvertisement>, std::string> GroupHomeDeliveryDispatcher::resolveAdvertisement(
    const Context& ctx, mesh::MeshTime now, const HomeDeliveryOutboxItem& item) {
  mesh::outbox::AdvertisementResolutionRequest req;
  req.TargetNodeID = item.TargetInboxNodeID;
  req.TargetType = "group_inbox_delivery";
  req.Now = now;
  auto resolved = resolver_->ResolveAdvertisement(ctx, req);
  if (!resolved) return {std::nullopt, "target_resolution_failed"};
  std::optional<mesh::RelayAdvertisement> ad = *resolved;
  if (!ad) {
    auto fetched = identity_->Fetch(ctx, item.TargetInboxBaseURL, item.TargetInboxNodeID, item.TargetInboxServerPub);
    if (!fetched) return {std::nullopt, "target_identity_unavailable"};
    ad = *fetched;
  }
  if (ad->nodeId != item.TargetInboxNodeID || ad->serverPub != item.TargetInboxServerPub) {
    return {std::nullopt, "target_identity_mismatch"};
  }
  mesh::AdvertisementValidationOptions opts;
  opts.Now = now;
  opts.ClockSkew = clockSkew_;
  opts.EndpointPolicy = advertisementPolicy_;
  if (!mesh::ValidateRelayAdvertisement(ctx, *ad, opts)) return {std::nullopt, "target_advertisement_invalid"};
  const auto& caps = ad->capabilities;
  const bool speaksMesh =
      std::find(caps.protocols.begin(), caps.protocols.end(), mesh::kMeshProtocolV1) != caps.protocols.end();
  if (!caps.meshRouting || !caps.groupInbox || !speaksMesh) return {std::nullopt, "target_capability_unavailable"};
  return {ad, ""};
}

GroupHomeDeliveryDispatcher::KeyOutcome GroupHomeDeliveryDispatcher::transportKey(
    const Context& ctx, mesh::MeshTime now, const mesh::transport::ForwardTarget& target,
    const HomeDeliveryOutboxItem& item) {
  const int64_t batchExpiry = item.Batch.Batch.expiresAt;
  {
    std::lock_guard lock(transportKeyMu_);
    if (auto it = transportKeys_.find(item.TargetInboxNodeID);
        it != transportKeys_.end() && base::unixMilli(now) < it->second.ValidUntil &&
        it->second.Key.serverPub == item.TargetInboxServerPub &&
        ValidateGroupInboxTransportKeyForSeal(it->second.Key, now, clockSkew_, batchExpiry)) {
      return {it->second.Key, "", {}};
    }
  }
  KeyOutcome fetched = fetchTransportKey(ctx, now, target, item);
  if (!fetched.Key) return fetched;
  const int64_t clockMs = clock_->NowMillis();
  if (!ValidateGroupInboxTransportKeyForSeal(*fetched.Key, base::fromUnixMilli(clockMs), clockSkew_, batchExpiry)) {
    return {std::nullopt, "transport_key_invalid", {}};
  }
  const int64_t validUntil = std::min(clockMs + kTransportKeyCacheMs, fetched.Key->acceptUntil);
  std::lock_guard lock(transportKeyMu_);
  // Two deliveries may fetch at once: the cache keeps the highest seq.
  if (auto it = transportKeys_.find(item.TargetInboxNodeID);
      it != transportKeys_.end() && it->second.Key.seq > fetched.Key->seq) {
    return fetched;
  }
  if (!transportKeys_.contains(item.TargetInboxNodeID) && transportKeys_.size() >= kMaxCachedTransportKeys) {
    auto soonest = std::min_element(transportKeys_.begin(), transportKeys_.end(), [](const auto& a, const auto& b) {
      return a.second.ValidUntil < b.second.ValidUntil;
    });
    transportKeys_.erase(soonest);
  }
  transportKeys_[item.TargetInboxNodeID] = {*fetched.Key, validUntil};
  return fetched;
}

GroupHomeDeliveryDispatcher::KeyOutcome GroupHomeDeliveryDispatcher::fetchTransportKey(
    const Context& ctx, mesh::MeshTime now, const mesh::transport::ForwardTarget& target,
    const HomeDeliveryOutboxItem& item) {
  // Node ids are lowercase hex, which form encoding leaves as they are.
  auto out = client_->GetAuthenticatedJSON(ctx, target, std::string(kTransportKeyPath) + item.TargetInboxNodeID,
                                           kInboxAnswerLimit);
  if (out.Err) {
    auto [code, delay] = groupHomeTransportError(*out.Err, "transport_key_fetch_failed");
    return {std::nullopt, code, delay};
  }
  const auto& answered = out.Result.Advertisement;
  if (answered.nodeId != item.TargetInboxNodeID || answered.serverPub != item.TargetInboxServerPub) {
    return {std::nullopt, "target_identity_mismatch", {}};
  }
  GroupInboxTransportKey key;
  if (!base::DecodeJSONStrict(out.Result.Body, key)) return {std::nullopt, "target_response_invalid", {}};
  if (key.nodeId != item.TargetInboxNodeID || key.serverPub != item.TargetInboxServerPub) {
    return {std::nullopt, "transport_key_identity_mismatch", {}};
  }
  if (!ValidateGroupInboxTransportKey(key, now, clockSkew_)) return {std::nullopt, "transport_key_invalid", {}};
  return {key, "", {}};
}

GroupHomeDeliveryDispatcher::DeliveryOutcome GroupHomeDeliveryDispatcher::deliverWithTransportKey(
    const Context& ctx, mesh::MeshTime now, const mesh::transport::ForwardTarget& target,
    const HomeDeliveryOutboxItem& item, const GroupInboxTransportKey& key) {
  auto sealed = sealGroupDeliveryBatch(key, item.Batch.Batch, now, clockSkew_, *random_);
  if (!sealed) return {std::nullopt, "batch_seal_failed", {}};
  auto body = base::EncodeJSON(*sealed);
  if (!body) return {std::nullopt, "batch_encode_failed", {}};
  auto out = client_->PostAuthenticatedJSON(ctx, target, kDeliverPath, *body, kInboxAnswerLimit);
  if (out.Err) {
    auto [code, delay] = groupHomeTransportError(*out.Err, "group_delivery_transport_failed");
    return {std::nullopt, code, delay};
  }
  const auto& answered = out.Result.Advertisement;
  if (answered.nodeId != item.TargetInboxNodeID || answered.serverPub != item.TargetInboxServerPub) {
    return {std::nullopt, "target_identity_mismatch", {}};
  }
  GroupInboxDurableReceipt receipt;
  if (!base::DecodeJSONStrict(out.Result.Body, receipt) ||
      !validateGroupInboxDeliveryReceipt(now, clockSkew_, item, receipt)) {
    return {std::nullopt, "target_response_invalid", {}};
  }
  return {receipt, "", {}};
}

}  // namespace qel::groupv2
